/*
 * Pins down the domain, code and text of the errors that providers and the host exchange. A table
 * runs one parameterized test per factory, and two plain tests cover what the table does not:
 * where a given description is stored, and how errors compare. Errors are plain values here, so
 * the cases share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/framework/Error.h"

namespace {

struct ErrorCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters and digits.
    const char* name;
    fp::Error error;
    std::string domain;
    int64_t code;
    std::string description;
};

class ErrorFactories : public testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorFactories, CarryDomainCodeAndDescription) {
    const ErrorCase& c = GetParam();
    EXPECT_EQ(c.error.domain, c.domain);
    EXPECT_EQ(c.error.code, c.code);
    // Without a text of its own, an error describes itself by domain and code, as in "(Custom
    // error 7.)". With one, that text is returned unchanged.
    EXPECT_EQ(c.error.localizedDescription(), c.description);
}

// The plainValue row builds its error without a factory, which shows that the fallback text comes
// from the error's fields.
INSTANTIATE_TEST_SUITE_P(
    All, ErrorFactories,
    testing::Values(
        ErrorCase{"notAuthenticated", fp::notAuthenticatedError(), "NSFileProviderErrorDomain", -1000,
                  "The operation couldn’t be completed. (NSFileProviderErrorDomain error -1000.)"},
        ErrorCase{"filenameCollision", fp::filenameCollisionError(), "NSFileProviderErrorDomain", -1001,
                  "The operation couldn’t be completed. (NSFileProviderErrorDomain error -1001.)"},
        ErrorCase{"insufficientQuota", fp::insufficientQuotaError(), "NSFileProviderErrorDomain", -1003,
                  "The operation couldn’t be completed. (NSFileProviderErrorDomain error -1003.)"},
        ErrorCase{"serverUnreachable", fp::serverUnreachableError(), "NSFileProviderErrorDomain", -1004,
                  "The operation couldn’t be completed. (NSFileProviderErrorDomain error -1004.)"},
        ErrorCase{"noSuchItem", fp::noSuchItemError(), "NSFileProviderErrorDomain", -1005,
                  "The operation couldn’t be completed. (NSFileProviderErrorDomain error -1005.)"},
        ErrorCase{"deletionRejected", fp::deletionRejectedError(), "NSFileProviderErrorDomain", -1006,
                  "The operation couldn’t be completed. (NSFileProviderErrorDomain error -1006.)"},
        ErrorCase{"fileWriteUnknown", fp::fileWriteUnknownError("Wendra answered 500: boom"), "NSCocoaErrorDomain",
                  512, "Wendra answered 500: boom"},
        ErrorCase{"fileWriteNoPermission", fp::fileWriteNoPermissionError("Put things inside the drive."),
                  "NSCocoaErrorDomain", 513, "Put things inside the drive."},
        ErrorCase{"userCancelled", fp::userCancelledError(), "NSCocoaErrorDomain", 3072,
                  "The operation couldn’t be completed. (NSCocoaErrorDomain error 3072.)"},
        ErrorCase{"plainValue", fp::Error{"Custom", 7, {}}, "Custom", 7,
                  "The operation couldn’t be completed. (Custom error 7.)"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(Error, FactoryWithoutDescriptionHasEmptyUserInfo) {
    EXPECT_TRUE(fp::noSuchItemError().userInfo.empty());
    fp::Error withText = fp::fileWriteNoPermissionError("no");
    // The size is asserted first because at() throws when the key is absent.
    ASSERT_EQ(withText.userInfo.size(), 1u);
    EXPECT_EQ(withText.userInfo.at(fp::kLocalizedDescriptionKey), "no");
}

TEST(Error, ComparesByValueAndMatchesDomainAndCode) {
    EXPECT_EQ(fp::noSuchItemError(), fp::fileProviderError(-1005));
    // Equality includes the user info: the same domain and code with the text "gone" is a
    // different error.
    EXPECT_NE(fp::noSuchItemError(), fp::noSuchItemError("gone"));
    EXPECT_TRUE(fp::serverUnreachableError().is(fp::kFileProviderErrorDomain, -1004));
    // The code alone does not match: -1004 in the Cocoa domain is not the unreachable server.
    EXPECT_FALSE(fp::cocoaError(-1004).is(fp::kFileProviderErrorDomain, -1004));
}

}  // namespace
