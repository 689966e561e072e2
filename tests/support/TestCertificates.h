// Test certificate authorities made with the openssl command: an authority, and a server
// certificate it signs for 127.0.0.1 only (so "localhost" is another name). Files live in a
// folder the caller owns. Not thread-safe; made once per test suite.
#pragma once

#include <string>

namespace wendra::test {

struct TestCertificates {
    std::string authority;    // the authority's certificate (PEM)
    std::string certificate;  // the server's certificate (PEM)
    std::string key;          // the server's private key (PEM)
};

// Makes an authority named `name` and a server certificate it signs, in `folder`; the files
// are named after `name`. Fails the calling test (and returns empty paths) when openssl fails.
TestCertificates makeTestCertificates(const std::string& folder, const std::string& name);

}  // namespace wendra::test
