/*
 * Turns a provider's error into an errno by searching one constant table for its error domain and
 * code. The time-out error built here carries the POSIX domain and ETIMEDOUT, which the table's
 * last row maps to ETIMEDOUT again, so a silent provider takes the same path as a reported
 * failure. Logging wraps the lookup and leaves its result unchanged.
 */
#include "platform/host/sync/ErrorMapping.h"

#include <cerrno>
#include <string>

#include "platform/host/base/HostLog.h"

namespace fp::host {

namespace {

// Shared by the time-out row and providerSilentError; if the two differed, a time-out would find
// no row and come out as EIO.
constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

struct Row {
    const char* domain;
    int64_t code;
    int error;
};

// serverUnreachable reaches the caller only after the host has tried (and, for listings,
// fallen back to the replica), so it is an I/O failure of this call.
constexpr Row kTable[] = {
    {kFileProviderErrorDomain, FileProviderErrorCode::notAuthenticated, EACCES},
    {kFileProviderErrorDomain, FileProviderErrorCode::filenameCollision, EEXIST},
    {kFileProviderErrorDomain, FileProviderErrorCode::insufficientQuota, EDQUOT},
    {kFileProviderErrorDomain, FileProviderErrorCode::serverUnreachable, EIO},
    {kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem, ENOENT},
    {kFileProviderErrorDomain, FileProviderErrorCode::deletionRejected, EPERM},
    {kCocoaErrorDomain, CocoaErrorCode::fileWriteUnknown, EIO},
    {kCocoaErrorDomain, CocoaErrorCode::fileWriteNoPermission, EACCES},
    {kCocoaErrorDomain, CocoaErrorCode::fileWriteOutOfSpace, ENOSPC},
    {kCocoaErrorDomain, CocoaErrorCode::userCancelled, ECANCELED},
    {kPOSIXErrorDomain, ETIMEDOUT, ETIMEDOUT},
};

}  // namespace

int errnoFor(const Error& error) {
    for (const Row& row : kTable)
        if (error.is(row.domain, row.code)) return row.error;
    return EIO;
}

Error providerSilentError(std::chrono::milliseconds waited) {
    // Rounds to the nearest tenth of a second in whole numbers: 15000 ms gives 150 tenths and
    // reads "15", 1250 ms gives 13 and reads "1.3".
    const auto tenths = (waited.count() + 50) / 100;
    std::string seconds = std::to_string(tenths / 10);
    if (tenths % 10 != 0) seconds.append(".").append(std::to_string(tenths % 10));
    return makeError(kPOSIXErrorDomain, ETIMEDOUT, "The provider did not answer within " + seconds + " s.");
}

int reportError(std::string_view domain, std::string_view operation, const Error& error) {
    const int result = errnoFor(error);
    hostLog(domain, std::string(operation) + " failed: " + error.localizedDescription() + " (" + error.domain + " " +
                        std::to_string(error.code) + ")");
    return result;
}

}  // namespace fp::host
