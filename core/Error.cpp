/*
 * Builds the client's error values and puts errors into words. Error::text picks the wording by
 * the type held in the variant, and a network error wraps the description of the PlatformError
 * inside it. The factories fill only the fields of their kind and leave the rest at their
 * defaults, so equal failures compare equal.
 */
#include "core/Error.h"

#include <cerrno>
#include <cstring>

namespace wendra {

std::string FileSystemError::text() const {
    std::string reason = code != 0 ? std::strerror(code) : "input/output failed";
    std::string out = "Couldn't " + operation;
    if (!path.empty()) out += " \"" + path + "\"";
    return out + " (" + reason + ")";
}

// Reads errno at the moment of the call, so call it straight after the failed operation, before
// another library call can change the value.
FileSystemError fileSystemError(std::string operation, std::string path) {
    return FileSystemError{errno, std::move(operation), std::move(path)};
}

std::string Error::text() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            // PlatformError is the one alternative worded by description(); a type added to the
            // variant needs a text() member to compile here.
            if constexpr (std::is_same_v<T, PlatformError>) return e.description();
            else return e.text();
        },
        value_);
}

std::string PlatformError::description() const {
    // A given description wins over the code. Without one, code 404 in kWendraErrorDomain reads
    // "the server answered 404", while code 0 gets the general sentence.
    if (localizedDescription) return *localizedDescription;
    // Users read this: the domain and code stay in the error, not in its words. A download's
    // error of the server's own domain carries the HTTP status as its code.
    if (domain == kWendraErrorDomain && code >= 100 && code <= 599) return "the server answered " + std::to_string(code);
    return "The operation could not be completed.";
}

DriveAPIError DriveAPIError::network(PlatformError underlying) {
    DriveAPIError e;
    e.kind = Kind::network;
    e.underlying = std::move(underlying);
    return e;
}

DriveAPIError DriveAPIError::http(int64_t status, std::optional<ConflictBody> body) {
    DriveAPIError e;
    e.kind = Kind::http;
    e.status = status;
    e.body = std::move(body);
    return e;
}

DriveAPIError DriveAPIError::notConfigured() {
    DriveAPIError e;
    e.kind = Kind::notConfigured;
    return e;
}

DriveAPIError DriveAPIError::localChanged() {
    DriveAPIError e;
    e.kind = Kind::localChanged;
    return e;
}

// The kind is network, so isHTTP(503) is false for a busy server. The status survives only as
// underlying.code, and `status` stays 0.
DriveAPIError DriveAPIError::busy(int64_t status) {
    return network(PlatformError{kWendraErrorDomain, status, "Wendra is busy (" + std::to_string(status) + ")"});
}

std::optional<std::string> DriveAPIError::conflict() const {
    if (kind != Kind::http || !body) return std::nullopt;
    return body->conflict;
}

std::string DriveAPIError::text() const {
    switch (kind) {
        case Kind::network: return "Can't reach Wendra (" + underlying.description() + ")";
        case Kind::http:
            // A refusal without a message leaves nothing after the colon.
            return "Wendra answered " + std::to_string(status) + ": " + (body && body->message ? *body->message : "");
        case Kind::notConfigured: return "Wendra Drive isn't connected";
        case Kind::localChanged: return "The file changed while it was uploading";
    }
    return {};
}

}  // namespace wendra
