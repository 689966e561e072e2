// wendra-devserver: runs the development drive server until SIGINT or SIGTERM.
// Prints the base URL as its first line so that scripts can start it on a free port.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "devserver/DevServer.h"

namespace {

constexpr const char* kUsage =
    "usage: wendra-devserver --port N|0 [--token-file F | --token T] [--admin-token-file F | --admin-token T]\n"
    "                        [--data DIR] [--seed] [--chunk-size N] [--log]\n"
    "                        [--tls-cert FILE --tls-key FILE]\n"
    "Serves the drive API on 127.0.0.1 over HTTP, or HTTPS with --tls-cert (PEM certificate,\n"
    "chain allowed) and --tls-key (its PEM private key); prints the base URL first.\n"
    "The tokens may also come from WENDRA_DEVSERVER_TOKEN and WENDRA_DEVSERVER_ADMIN_TOKEN;\n"
    "a command line is visible to every local user, so --token is for tests only.\n";

bool parseNumber(const char* text, int64_t& out) {
    // from_chars takes no leading blank or plus sign and leaves `out` untouched when nothing
    // parses. Requiring ptr == end refuses trailing text: "80x" stops at the x. A minus sign does
    // parse, so callers check the range.
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, out);
    return *text != '\0' && ec == std::errc() && ptr == end;
}

// A token from a file only its owner can read (as for any key file); its first line, without
// the line break.
std::optional<std::string> readTokenFile(const char* path, std::string& error) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot open the token file ") + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    // The mode comes from the open descriptor, so it belongs to the very file that is read below.
    // The mask 077 covers all group and other bits: 0600 gives 0 and passes, 0640 leaves 040 and
    // is refused.
    if (::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) {
        ::close(fd);
        error = std::string("the token file ") + path + " must be readable by its owner only (chmod 600)";
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    // Kept outside the loop because its last value tells the end of the file (0) from a failed
    // read (negative). The size limit is tested after each read, so a chunk that arrives once
    // 65536 bytes are held is dropped.
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    if (n < 0) {
        error = std::string("cannot read the token file ") + path;
        return std::nullopt;
    }
    // Without a line break find_first_of gives npos and the whole text is the token. "abc\r\nnote"
    // gives "abc".
    return text.substr(0, text.find_first_of("\r\n"));
}

// A token from the environment, removed from it so that nothing this process starts inherits it.
std::optional<std::string> takeEnvironmentToken(const char* name) {
    std::optional<std::string> token;
    // The value is copied before unsetenv, since getenv points into the environment itself. A
    // variable set to nothing counts as absent.
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') token = value;
    ::unsetenv(name);
    return token;
}

}  // namespace

int main(int argc, char** argv) {
    wendra::devserver::DevServerOptions options;
    // Read before the arguments so that an option on the command line replaces the environment's
    // token, and before the server starts, because changing the environment is not safe beside
    // other threads.
    options.token = takeEnvironmentToken("WENDRA_DEVSERVER_TOKEN").value_or("");
    options.adminToken = takeEnvironmentToken("WENDRA_DEVSERVER_ADMIN_TOKEN");
    bool portGiven = false;
    std::string error;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        int64_t number = 0;
        // The number is checked in place and `i` moves only on success. A missing, malformed or
        // out-of-range value, such as 70000, therefore falls through to the last branch and is
        // reported as a bad argument.
        if (arg == "--port" && hasValue && parseNumber(argv[i + 1], number) && number >= 0 && number <= 65535) {
            options.port = static_cast<int>(number);
            portGiven = true;
            ++i;
        } else if (arg == "--token" && hasValue) {
            options.token = argv[++i];
        } else if (arg == "--admin-token" && hasValue) {
            options.adminToken = argv[++i];
        } else if ((arg == "--token-file" || arg == "--admin-token-file") && hasValue) {
            auto token = readTokenFile(argv[++i], error);
            if (!token) {
                std::cerr << "wendra-devserver: " << error << "\n";
                return 2;
            }
            // Options apply in the order given, so of --token and --token-file the later one wins.
            if (arg == "--token-file") options.token = *token;
            else options.adminToken = *token;
        } else if (arg == "--data" && hasValue) {
            options.store.dataDirectory = argv[++i];
        } else if (arg == "--seed") {
            options.store.seed = true;
        } else if (arg == "--chunk-size" && hasValue && parseNumber(argv[i + 1], number)) {
            options.store.chunkSize = number;
            ++i;
        } else if (arg == "--tls-cert" && hasValue) {
            options.tlsCertificateFile = argv[++i];
        } else if (arg == "--tls-key" && hasValue) {
            options.tlsKeyFile = argv[++i];
        } else if (arg == "--log") {
            options.logRequests = true;
        } else if (arg == "--help" || arg == "-h") {
            // Takes effect when reached: a bad argument standing before it has already ended the
            // run with status 2.
            std::cout << kUsage;
            return 0;
        } else if (arg == "--version") {
            std::cout << "wendra-devserver " WENDRA_VERSION "\n";
            return 0;
        } else {
            std::cerr << "wendra-devserver: bad argument " << arg << "\n" << kUsage;
            return 2;
        }
    }
    // Port 0 is a valid request for a free port, so the number alone cannot show whether --port
    // was given; portGiven does.
    if (!portGiven || options.token.empty()) {
        std::cerr << "wendra-devserver: --port and a token (WENDRA_DEVSERVER_TOKEN or --token-file) are required\n"
                  << kUsage;
        return 2;
    }

    // Block the stop signals before any thread starts so that only sigwait receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the client has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    // `options` is moved from here and must not be read afterwards. A failed start exits with 1, a
    // bad command line with 2.
    auto server = wendra::devserver::DevServer::start(std::move(options), error);
    if (!server) {
        std::cerr << "wendra-devserver: " << error << "\n";
        return 1;
    }
    // endl flushes, which matters when the output is a pipe: main blocks next, and a script
    // waiting for the URL would otherwise not see it.
    std::cout << server->baseUrl() << std::endl;

    int received = 0;
    // The signal is taken here as an ordinary return value, so stop() runs in normal code and not
    // in a signal handler. Both signals stay blocked, so a second Ctrl-C during stop() does not
    // cut it short.
    sigwait(&stopSignals, &received);
    server->stop();
    return 0;
}
