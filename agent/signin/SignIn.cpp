/*
 * Takes a typed server address through to a confirmed account, or to one sentence that can be
 * shown as it stands. parseServerAddress yields the ServerAddress that checkAccount and the
 * failure texts build on. When the request fails, describeFailure sorts the error by type and HTTP
 * status and hands network errors to describeTransport, which sorts them further by error domain
 * and curl code. Refusals travel as the second alternative of a variant, so callers must test for
 * one before using the result.
 */
#include "agent/signin/SignIn.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/DriveAPI.h"

namespace wendra::signin {
namespace {

// Long enough for a slow server, short enough that a wrong address does not keep a person waiting.
constexpr std::chrono::seconds kCheckTimeout{30};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool isLoopback(const std::string& host) {
    if (lower(host) == "localhost") return true;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

// At most five digits, checked before std::stol, so the conversion can neither throw nor overflow.
// "0" and "65536" still fail the range test; "00080" passes as 80.
bool validPort(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return false;
    if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
    const long port = std::stol(std::string(digits));
    return port >= 1 && port <= 65535;
}

std::string hostAndPort(const ServerAddress& server) {
    const auto start = server.url.find("://") + 3;
    return server.url.substr(start, server.url.find('/', start) - start);
}

// The transport's own detail after "curl text: ", or the whole description.
std::string transportDetail(const PlatformError& error) {
    const std::string text = error.description();
    const auto colon = text.find(": ");
    return colon == std::string::npos ? text : text.substr(colon + 2);
}

std::string describeTransport(const PlatformError& error, const ServerAddress& server) {
    const std::string where = hostAndPort(server);
    // The code is an HTTP status in this domain, so the server did answer.
    if (error.domain == kWendraErrorDomain) {
        return "The server at " + server.url + " is busy or failing (HTTP " + std::to_string(error.code) +
               "); try again later.";
    }
    // The code is a CURLcode only in the transport domain, so this test must come before the cast
    // below.
    if (error.domain != kTransportErrorDomain) return "Cannot reach the server: " + error.description();
    const std::string detail = transportDetail(error);
    switch (static_cast<CURLcode>(error.code)) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "Cannot find the server " + server.host + ": check the address and the network connection.";
        case CURLE_COULDNT_CONNECT:
            return "Nothing answers at " + where +
                   ": check the address and port, and the network connection (" + detail + ").";
        case CURLE_OPERATION_TIMEDOUT:
            return "The server at " + where + " did not answer in time: check the address and the network connection.";
        case CURLE_PEER_FAILED_VERIFICATION:
            // curl reports a wrong host name and an untrusted issuer under the same code, so only
            // the wording of the detail tells them apart. Wording that matches neither phrase gets
            // the authority message.
            if (detail.find("host name") != std::string::npos || detail.find("subject name") != std::string::npos) {
                return "The server's certificate is not made out to " + server.host +
                       ": check the address (" + detail + "). Nothing was sent.";
            }
            return "The server's certificate is not signed by an authority this computer trusts (" + detail +
                   "). Nothing was sent. If the server uses a private certificate authority, add it to the "
                   "system's (update-ca-certificates) or name its file in SSL_CERT_FILE.";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            return "The secure connection to " + where + " failed (" + detail +
                   "): check the address, and whether the server speaks https. Nothing was sent.";
        // Here something was reached, but no usable HTTP answer came back, as when plain http
        // meets a port that speaks TLS.
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
            return "The server at " + where + " does not answer like a web server (" + detail +
                   "): check the address and whether it needs https://.";
        // Codes without a sentence of their own keep curl's detail, so the cause is still shown.
        default:
            return "Cannot reach the server at " + where + ": " + detail;
    }
}

}  // namespace

std::variant<ServerAddress, Refusal> parseServerAddress(std::string_view typed) {
    while (!typed.empty() && std::isspace(static_cast<unsigned char>(typed.front()))) typed.remove_prefix(1);
    while (!typed.empty() && std::isspace(static_cast<unsigned char>(typed.back()))) typed.remove_suffix(1);
    if (typed.empty()) return Refusal{"No server address given."};
    // Outer whitespace is already gone, so this catches what lies inside. Bytes from 0x80 up pass.
    if (std::any_of(typed.begin(), typed.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
        return Refusal{"A server address has no spaces or control characters."};
    }
    std::string scheme = "https";
    std::string_view rest = typed;
    // Only "://" marks a scheme, so "box:8443" is read as host and port.
    if (const auto mark = typed.find("://"); mark != std::string_view::npos) {
        scheme = lower(typed.substr(0, mark));
        rest = typed.substr(mark + 3);
    }
    if (scheme != "https" && scheme != "http") {
        return Refusal{"The server address must start with https:// (or name just the server)."};
    }
    // Tested before the split, so it covers authority and path alike.
    if (rest.find_first_of("?#") != std::string_view::npos) {
        return Refusal{"The server address has no query (?) or fragment (#)."};
    }
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Only the authority is searched; an '@' in the path is allowed.
    if (authority.find('@') != std::string_view::npos) {
        return Refusal{"The server address must not hold a user name or password."};
    }

    std::string host;
    std::string_view port;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8443" gives host
    // "::1" and port "8443".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return Refusal{"The server address has an unclosed '['."};
        host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Refusal{"The server address has text after its ']'."};
            port = after.substr(1);
            if (!validPort(port)) return Refusal{"The server address has an invalid port."};
        }
    } else {
        // The first colon ends the host, so an IPv6 address without brackets, such as "fe80::1",
        // leaves ":1" as its port and is refused.
        const auto colon = authority.find(':');
        host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (!validPort(port)) return Refusal{"The server address has an invalid port."};
        }
    }
    if (host.empty()) return Refusal{"The server address names no server."};
    // isLoopback needs the host without brackets, since inet_pton does not accept them.
    if (scheme == "http" && !isLoopback(host)) {
        return Refusal{"Plain http:// would send the access token readable by anyone on the way; use https:// "
                       "(http:// is accepted only for this machine)."};
    }
    return ServerAddress{scheme + "://" + std::string(authority) + std::string(path), host};
}

// Uses the configuration it is given and stores nothing, so a refused token leaves the stored
// account as it was.
std::variant<MeResponse, Refusal> checkAccount(const DriveConfig& config, const ServerAddress& server) {
    SessionConfiguration session;
    session.requestTimeout = kCheckTimeout;
    session.resourceTimeout = kCheckTimeout;
    DriveAPI api(config, session);
    auto me = api.get<MeResponse>("/me");
    if (!me) return Refusal{describeFailure(me.error(), server)};
    return std::move(me).value();
}

// Tries the decoding error first, because it is not a DriveAPIError and would otherwise end in the
// general sentence below.
std::string describeFailure(const Error& error, const ServerAddress& server) {
    if (error.is<DecodingError>()) {
        return "The server at " + server.url + " answered, but not as a Wendra drive does: check the address.";
    }
    const auto* api = error.as<DriveAPIError>();
    if (api == nullptr) return "The check failed: " + error.text();
    switch (api->kind) {
        case DriveAPIError::Kind::network:
            return describeTransport(api->underlying, server);
        case DriveAPIError::Kind::http:
            if (api->status == 401) {
                return "The server refused the access token: check that it was copied whole and is still valid.";
            }
            if (api->status == 403) return "The server does not let this token use the drive (HTTP 403).";
            if (api->status == 404) {
                return "There is no Wendra drive at " + server.url + " (HTTP 404): check the address.";
            }
            // Status 0 is no HTTP status, so it gets words instead of a number.
            if (api->status == 0) {
                return "The server at " + server.url + " does not answer like a web server: check the address.";
            }
            return "The server refused the sign-in (HTTP " + std::to_string(api->status) + ").";
        // These kinds leave the switch for the general sentence after it; naming them instead of
        // using a default lets the compiler warn when a kind is added.
        case DriveAPIError::Kind::notConfigured:
        case DriveAPIError::Kind::localChanged:
            break;
    }
    return "The check failed: " + error.text();
}

}  // namespace wendra::signin
