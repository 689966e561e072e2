/*
 * Runs three openssl commands in order, each using files made before it: a self-signed authority,
 * the server's key and signing request, then the certificate signed by that authority. The first
 * failure ends the run.
 */
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace wendra::test {

TestCertificates makeTestCertificates(const std::string& folder, const std::string& name) {
    // Different names let several authorities share a folder; the same name overwrites the earlier
    // files.
    const std::string base = folder + "/" + name;
    TestCertificates made{base + "-ca.pem", base + "-server.pem", base + "-server.key"};
    {
        // The inner block closes the stream, so the text is on disk before openssl reads it.
        std::ofstream extensions(base + "-server.ext");
        extensions << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    // With -nodes the keys are unencrypted, so openssl asks for no passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string commands[] = {
        "openssl req -x509" + ec + " -keyout '" + base + "-ca.key' -out '" + made.authority + "' -days 2 -subj '/CN=" +
            name + " test authority' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign",
        "openssl req" + ec + " -keyout '" + made.key + "' -out '" + base + "-server.csr' -subj '/CN=127.0.0.1'",
        "openssl x509 -req -in '" + base + "-server.csr' -CA '" + made.authority + "' -CAkey '" + base +
            "-ca.key' -CAcreateserial -out '" + made.certificate + "' -days 2 -extfile '" + base + "-server.ext'",
    };
    for (const auto& command : commands) {
        const std::string quiet = command + " >/dev/null 2>&1";
        if (std::system(quiet.c_str()) != 0) {
            ADD_FAILURE() << "openssl failed: " << command;
            // ADD_FAILURE does not leave the function, so this return is what skips the remaining
            // commands.
            return {};
        }
    }
    return made;
}

}  // namespace wendra::test
