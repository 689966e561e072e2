// The client's error: network, http (status and the refusal body), notConfigured and
// localChanged, each with a fixed text. Plain value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/PlatformError.h"
#include "core/WireModel.h"

namespace wendra {

struct DriveAPIError {
    enum class Kind { network, http, notConfigured, localChanged };

    Kind kind = Kind::network;
    PlatformError underlying;          // network only
    int64_t status = 0;                // http only; 0 when the reply was not HTTP
    std::optional<ConflictBody> body;  // http only

    static DriveAPIError network(PlatformError underlying);
    static DriveAPIError http(int64_t status, std::optional<ConflictBody> body = std::nullopt);
    static DriveAPIError notConfigured();
    static DriveAPIError localChanged();
    // The server answered busy (408, 429, 500 and above).
    static DriveAPIError busy(int64_t status);

    bool isHTTP(int64_t s) const { return kind == Kind::http && status == s; }
    // The body's `conflict` when this is an http refusal that carries one.
    std::optional<std::string> conflict() const;

    std::string text() const;
    bool operator==(const DriveAPIError&) const = default;
};

}  // namespace wendra
