// The one error value of the system: a client error, a decoding failure, a file-system
// error or a platform/framework error (domain, code, description). Plain values, freely
// copied between threads. Callers branch on the case, never on the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/DriveAPIError.h"
#include "core/PlatformError.h"

namespace wendra {

// A reply that is not the JSON the caller expected.
struct DecodingError {
    std::string detail;
    std::string text() const { return "The data couldn't be read because it isn't in the correct format (" + detail + ")"; }
    bool operator==(const DecodingError&) const = default;
};

// An operating-system error from a file operation, with what was being done.
struct FileSystemError {
    int code = 0;  // errno; 0 when the failure has no errno (a short or failed read)
    std::string operation;
    std::string path;
    std::string text() const;
    bool operator==(const FileSystemError&) const = default;
};

class Error {
public:
    using Value = std::variant<DriveAPIError, DecodingError, FileSystemError, PlatformError>;

    Error(DriveAPIError e) : value_(std::move(e)) {}
    Error(DecodingError e) : value_(std::move(e)) {}
    Error(FileSystemError e) : value_(std::move(e)) {}
    Error(PlatformError e) : value_(std::move(e)) {}

    template <class T> bool is() const { return std::holds_alternative<T>(value_); }
    template <class T> const T* as() const { return std::get_if<T>(&value_); }
    const Value& value() const { return value_; }

    // The text used in log lines and messages: the client's fixed texts for DriveAPIError,
    // the platform's description for everything else.
    std::string text() const;

    bool operator==(const Error&) const = default;

private:
    Value value_;
};

// The file-system error for the current errno.
FileSystemError fileSystemError(std::string operation, std::string path);

}  // namespace wendra
