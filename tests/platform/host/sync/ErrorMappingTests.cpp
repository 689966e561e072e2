/*
 * Checks how host errors become errno values: a parameterized table passes each error through
 * errnoFor, and a separate test checks that reportError returns the errno for its error and also
 * writes the failed operation and the message to stderr.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/host/sync/ErrorMapping.h"

namespace fp::host {
namespace {

struct ErrorCase {
    Error error;
    int expected;
};

class ErrorMappingTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorMappingTable, MapsToErrno) { EXPECT_EQ(errnoFor(GetParam().error), GetParam().expected); }

// Several errors may share an errno, as the EACCES and EIO rows show. The last two rows build
// errors from a bare domain and code, and both must come out as EIO.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorMappingTable,
    ::testing::Values(ErrorCase{noSuchItemError(), ENOENT}, ErrorCase{filenameCollisionError(), EEXIST},
                      ErrorCase{deletionRejectedError(), EPERM}, ErrorCase{fileWriteNoPermissionError("no"), EACCES},
                      ErrorCase{notAuthenticatedError(), EACCES}, ErrorCase{serverUnreachableError(), EIO},
                      ErrorCase{insufficientQuotaError(), EDQUOT}, ErrorCase{fileWriteUnknownError("x"), EIO},
                      ErrorCase{fileWriteOutOfSpaceError("full"), ENOSPC},
                      ErrorCase{userCancelledError(), ECANCELED},
                      ErrorCase{makeError("SomeOtherDomain", -1005), EIO},
                      ErrorCase{makeError(kCocoaErrorDomain, 259), EIO}));

TEST(ErrorMapping, ReportLogsTheMessageAndReturnsTheErrno) {
    // Capture has to start before reportError writes; fetching the text ends it, so later
    // assertion output goes to the real stderr.
    testing::internal::CaptureStderr();
    const int e = reportError("test", "fetch f:1", fileWriteNoPermissionError("Wendra answered 403: read only"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, EACCES);
    EXPECT_NE(log.find("fetch f:1 failed: Wendra answered 403: read only"), std::string::npos) << log;
}

}  // namespace
}  // namespace fp::host
