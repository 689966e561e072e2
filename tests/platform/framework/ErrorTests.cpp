/*
 * Checks that the error factories and plain Error values carry the right domain, code and text,
 * and how errors compare. A table of cases feeds one parameterised test, which reads the three
 * properties from a ready-made error. Two plain tests then cover what the table can't show: the
 * contents of userInfo, and equality as against is().
 */
#include <gtest/gtest.h>

#include "platform/framework/Error.h"

namespace {

// The error is built when the table is, so a case pairs a finished value with the three answers
// expected of it.
struct ErrorCase {
    const char* name;
    fp::Error error;
    std::string domain;
    int64_t code;
    std::string description;
};

class ErrorFactories : public testing::TestWithParam<ErrorCase> {};

// The description may come from userInfo or, when that is empty, from a default text chosen by
// domain and code.
TEST_P(ErrorFactories, CarryDomainCodeAndDescription) {
    const ErrorCase& c = GetParam();
    EXPECT_EQ(c.error.domain, c.domain);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.localizedDescription(), c.description);
}

// Rows without a text of their own expect a default: code 2 in the POSIX domain gives the system's
// wording, and the unknown domain "Custom" gives the general sentence. The last argument names the
// tests, so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    All, ErrorFactories,
    testing::Values(
        ErrorCase{"notAuthenticated", fp::notAuthenticatedError(), "NSFileProviderErrorDomain", -1000,
                  "You need to sign in again."},
        ErrorCase{"filenameCollision", fp::filenameCollisionError(), "NSFileProviderErrorDomain", -1001,
                  "An item with this name already exists."},
        ErrorCase{"insufficientQuota", fp::insufficientQuotaError(), "NSFileProviderErrorDomain", -1003,
                  "There is not enough space on the server."},
        ErrorCase{"serverUnreachable", fp::serverUnreachableError(), "NSFileProviderErrorDomain", -1004,
                  "The server cannot be reached."},
        ErrorCase{"noSuchItem", fp::noSuchItemError(), "NSFileProviderErrorDomain", -1005,
                  "The item no longer exists."},
        ErrorCase{"deletionRejected", fp::deletionRejectedError(), "NSFileProviderErrorDomain", -1006,
                  "The deletion was refused."},
        ErrorCase{"fileWriteUnknown", fp::fileWriteUnknownError("Wendra answered 500: boom"), "NSCocoaErrorDomain",
                  512, "Wendra answered 500: boom"},
        ErrorCase{"fileWriteNoPermission", fp::fileWriteNoPermissionError("Put things inside the drive."),
                  "NSCocoaErrorDomain", 513, "Put things inside the drive."},
        ErrorCase{"userCancelled", fp::userCancelledError(), "NSCocoaErrorDomain", 3072,
                  "The operation was cancelled."},
        ErrorCase{"posix", fp::Error{"NSPOSIXErrorDomain", 2, {}}, "NSPOSIXErrorDomain", 2,
                  "No such file or directory"},
        ErrorCase{"plainValue", fp::Error{"Custom", 7, {}}, "Custom", 7,
                  "The operation could not be completed."}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(Error, FactoryWithoutDescriptionHasEmptyUserInfo) {
    EXPECT_TRUE(fp::noSuchItemError().userInfo.empty());
    fp::Error withText = fp::fileWriteNoPermissionError("no");
    // ASSERT stops the test here, before at() could throw on a missing key.
    ASSERT_EQ(withText.userInfo.size(), 1u);
    EXPECT_EQ(withText.userInfo.at(fp::kLocalizedDescriptionKey), "no");
}

// Equality takes in userInfo, so the same code with the text "gone" differs. is() looks at domain
// and code together: -1004 in the Cocoa domain is no match.
TEST(Error, ComparesByValueAndMatchesDomainAndCode) {
    EXPECT_EQ(fp::noSuchItemError(), fp::fileProviderError(-1005));
    EXPECT_NE(fp::noSuchItemError(), fp::noSuchItemError("gone"));
    EXPECT_TRUE(fp::serverUnreachableError().is(fp::kFileProviderErrorDomain, -1004));
    EXPECT_FALSE(fp::cocoaError(-1004).is(fp::kFileProviderErrorDomain, -1004));
}

}  // namespace
