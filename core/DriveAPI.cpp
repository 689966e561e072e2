/*
 * Turns an endpoint path, a query and a body into one authenticated HTTP exchange, and its outcome
 * into a reply body or an error. Both request overloads build through apiRequest, which takes the
 * address from url and the token, time-out and scope flags from makeRequest, then hand the result
 * to exchange. exchange asks mayStart before it touches the session and passes a failed transfer
 * to noteFailure, so a time-out seen by one exchange stops later ones in the same OperationScope.
 * Replies that did arrive go through classifyResponse.
 */
#include "core/DriveAPI.h"

#include <curl/curl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/CurlSession.h"
#include "core/OperationScope.h"
#include "core/TransferErrors.h"

namespace wendra {
namespace {

constexpr const char* kAPIPrefix = "/api/v1/files";

// Space, tab and the other Unicode space separators.
bool isHorizontalSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// Moves byte offsets inward over whole UTF-8 characters. The bytes C2 A0 31 20 (no-break space,
// "1", space) give start 2 and end 3, so "1" remains. Line breaks are not in the set and stop the
// trimming, as do ill-formed bytes, for which the ICU macros yield a negative value.
std::string trimHorizontalSpace(const std::string& text) {
    int32_t length = static_cast<int32_t>(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !isHorizontalSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    // `start` is the lower bound, so a text of nothing but spaces ends with start == end and gives
    // an empty string.
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, start, previous, c);
        if (c < 0 || !isHorizontalSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// Works byte by byte, so a character of several UTF-8 bytes becomes one escape per byte: "é" turns
// into "%C3%A9". A space becomes "%20", not "+".
std::string percentEncodeQueryComponent(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // The unsigned type matters: where char is signed, byte C3 would be negative and c >> 4 would
    // index before the start of `hex`.
    for (unsigned char c : value) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

SessionConfiguration withDefaults(SessionConfiguration configuration, const DriveConfig& config) {
    configuration.additionalHeaders.emplace_back("User-Agent", DriveAPI::userAgent(config));
    return configuration;
}

}  // namespace

// Members are initialised in the order the class declares them: the two limits are copied out of
// sessionConfiguration before session_ moves it away, and this->config is read because the
// parameter of the same name has already been moved from. Reordering the declarations would break
// this.
DriveAPI::DriveAPI(DriveConfig config, SessionConfiguration sessionConfiguration)
    : config(std::move(config)),
      requestTimeout_(sessionConfiguration.requestTimeout),
      maxListingBytes_(sessionConfiguration.maxListingBytes),
      session_(std::make_shared<CurlSession>(withDefaults(std::move(sessionConfiguration), this->config))) {}

// The injected session is used as it is: no User-Agent header is added, and the time-out and
// listing limit keep their in-class defaults.
DriveAPI::DriveAPI(DriveConfig config, std::shared_ptr<HTTPSession> session)
    : config(std::move(config)), session_(std::move(session)) {}

std::string DriveAPI::userAgent(const DriveConfig& config) {
    if (config.appVersion) {
        auto version = trimHorizontalSpace(*config.appVersion);
        if (!version.empty()) return "Tavrin/" + version + " WendraDrive-macOS";
    }
    return "WendraDrive-macOS";
}

// Slashes are cut from both ends of the base because the prefix brings its own; a base ending in
// "/" would otherwise give "//api". The path is appended unescaped, so callers must pass it ready
// for a URL. Query items follow in name order, as the map keeps them.
Result<std::string> DriveAPI::url(std::string_view path, const Query& query) const {
    std::string_view base = config.baseUrl;
    while (!base.empty() && base.front() == '/') base.remove_prefix(1);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string text = std::string(base) + kAPIPrefix + std::string(path);

    std::string items;
    for (const auto& [name, value] : query) {
        // Only an absent value drops the item; an empty one is still sent, as "name=".
        if (!value) continue;
        if (!items.empty()) items += '&';
        items += percentEncodeQueryComponent(name) + "=" + percentEncodeQueryComponent(*value);
    }
    if (!items.empty()) text += "?" + items;

    // Only well-formed absolute http(s) URLs leave the client.
    CURLU* parsed = curl_url();
    // With no flags set, curl refuses a text without a scheme instead of guessing one. Other
    // schemes that curl can parse are turned down by the comparison below.
    CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0);
    char* scheme = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
    bool web = rc == CURLUE_OK && scheme && (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    curl_free(scheme);
    curl_url_cleanup(parsed);
    if (!web) {
        return DriveAPIError::network(PlatformError{kTransportErrorDomain, CURLE_URL_MALFORMAT, "The server address is not a valid URL"});
    }
    return text;
}

HTTPRequest DriveAPI::makeRequest(std::string method, std::string url) const {
    HTTPRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.timeout = requestTimeout_;
    r.headers.emplace_back("Authorization", "Bearer " + config.token);
    // Outside a scope `cancelled` keeps its default, which is why mayStart tests it before loading
    // the flag.
    if (const OperationScope* scope = OperationScope::current()) {
        r.cancelled = scope->cancelled();
        r.received = scope->received();
    }
    return r;
}

// Cancellation is tested first, so an operation that was both cancelled and timed out reports the
// cancellation.
Result<void> DriveAPI::mayStart(const HTTPRequest& request) {
    // An operation that already waited once for a silent server, or was given up, sends
    // nothing more.
    if (request.cancelled && request.cancelled->load()) return DriveAPIError::network(cancelledError());
    if (const OperationScope* scope = OperationScope::current(); scope && scope->waitedOut())
        return DriveAPIError::network(waitedOutError());
    return {};
}

// Only a transfer time-out marks the scope; after other failures the operation may go on sending.
// The domain is compared as well as the code because a code has meaning only within its domain.
void DriveAPI::noteFailure(const Error& error) {
    OperationScope* scope = OperationScope::current();
    if (!scope) return;
    const auto* e = error.as<DriveAPIError>();
    if (e && e->kind == DriveAPIError::Kind::network && e->underlying.domain == kTransportErrorDomain &&
        e->underlying.code == CURLE_OPERATION_TIMEDOUT)
        scope->setWaitedOut();
}

Result<HTTPRequest> DriveAPI::apiRequest(std::string_view method, std::string_view path, const Query& query) const {
    auto address = url(path, query);
    if (!address) return std::move(address).takeError();
    HTTPRequest r = makeRequest(std::string(method), std::move(address).value());
    r.headers.emplace_back("Accept", "application/json");
    r.headers.emplace_back("X-Requested-With", "XMLHttpRequest");
    return r;
}

Result<std::string> DriveAPI::exchange(const HTTPRequest& request) {
    if (auto start = mayStart(request); !start) return std::move(start).takeError();
    auto response = session_->perform(request);
    if (!response) {
        // Must run before takeError moves the error out. A 408 reply never gets here: it arrived,
        // so classifyResponse handles it and the scope stays unmarked.
        noteFailure(response.error());
        return std::move(response).takeError();
    }
    return classifyResponse(*response);
}

Result<std::string> DriveAPI::request(std::string_view method, std::string_view path, const Query& query,
                                      const std::optional<nlohmann::json>& json,
                                      std::optional<std::string> body,
                                      const std::optional<std::string>& contentType) {
    auto r = apiRequest(method, path, query);
    if (!r) return std::move(r).takeError();
    if (json) {
        try {
            // dump throws on a string that is not valid UTF-8; the catch turns that into an error
            // before anything is sent.
            r->body = json->dump();
        } catch (const nlohmann::json::exception& e) {
            return PlatformError{"NSCocoaErrorDomain", 4866, std::string("The request couldn't be written as JSON (") + e.what() + ")"};
        }
        r->headers.emplace_back("Content-Type", "application/json");
    } else if (body) {
        r->body = std::move(body);
        r->headers.emplace_back("Content-Type", contentType.value_or("application/octet-stream"));
    }
    return exchange(*r);
}

Result<std::string> DriveAPI::request(std::string_view method, std::string_view path, BodySource& body) {
    auto r = apiRequest(method, path, {});
    if (!r) return std::move(r).takeError();
    // Only the address is kept. That holds because exchange blocks until the transfer is over,
    // while the caller's `body` is still alive.
    r->streamedBody = &body;
    r->headers.emplace_back("Content-Type", "application/octet-stream");
    return exchange(*r);
}

// The order decides: 503 is taken as busy before its body is looked at, while 409 reaches the
// decoding and keeps its refusal. A reply that was not HTTP counts as status 0, passes both tests
// and ends as http(0). A body that does not decode is simply left out, so the status still reaches
// the caller.
Result<std::string> classifyResponse(const HTTPResponse& response) {
    int64_t status = response.isHTTP ? response.status : 0;
    if (status >= 200 && status <= 299) return response.body;
    if (status == 408 || status == 429 || status >= 500) return DriveAPIError::busy(status);
    std::optional<ConflictBody> body;
    if (auto decoded = decode<ConflictBody>(response.body)) body = std::move(decoded).value();
    return DriveAPIError::http(status, std::move(body));
}

}  // namespace wendra
