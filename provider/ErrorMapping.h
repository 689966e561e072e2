// The translation of the system's errors into the host's error codes, and back for the
// errors the extension raises itself. Pure functions.
#pragma once

#include "core/Error.h"
#include "platform/framework/Error.h"

namespace wendra {

// The error handed to the host for any failure: DriveAPIError by the fixed table; a
// PlatformError keeps its domain, code and description; a DecodingError becomes
// NSCocoaErrorDomain 4864 and a FileSystemError NSPOSIXErrorDomain errno, each with its text.
fp::Error fpError(const Error& error);

// A host error raised by the extension itself (513 "Put things inside the drive.", -1005,
// -1006, ...) as an Error, so it travels through Result and passes fpError unchanged.
Error extensionError(const fp::Error& error);

inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr int64_t kCocoaCoderReadCorruptError = 4864;

}  // namespace wendra
