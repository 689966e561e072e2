// The guard every mutation runs under: one answer, a complete progress and one failure line,
// also when a step throws.
#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <stdexcept>

#include "core/DriveShared.h"
#include "provider/ErrorMapping.h"
#include "provider/Mutation.h"
#include "tests/support/TempDir.h"

namespace wendra::mutation {
namespace {

// Drives runTask with steps that throw and checks that the answer object still calls back exactly
// once and completes its progress. An Outcome collects what the delete callback received, while
// the reporter passed to runTask writes the log line and fails the answer. Further tests throw
// after the answer and from inside the reporter, and the last one covers how names are compared.
struct Outcome {
    int calls = 0;
    std::optional<fp::Error> error;
};

// The callback and the reporter capture locals by reference, and the outcome is read as soon as
// runTask returns, so everything here must run synchronously.
template <class Throw>
Outcome runThrowing(Throw&& thrower, std::shared_ptr<fp::Progress> progress) {
    Outcome outcome;
    DeleteAnswer answer(
        [&](fp::Expected<void> deleted) {
            ++outcome.calls;
            if (!deleted) outcome.error = deleted.error();
        },
        progress);
    runTask(answer, thrower, [&](const Error& error) {
        DriveShared::log("delete f:1 failed: " + error.text());
        answer.fail(fpError(error));
    });
    return outcome;
}

TEST(MutationGuard, ExceptionsBecomeOneWriteFailure) {
    // A fresh home starts with an empty log, so the file read at the end holds just the lines of
    // these three throws.
    test::TempHome home;
    DriveShared::resetProcessState();
    // The thrown int isn't a std::exception and has no what(), hence the "unknown exception" text.
    for (auto thrower : std::vector<std::function<void()>>{[] { throw std::bad_alloc(); },
                                                           [] { throw std::runtime_error("library broke"); },
                                                           [] { throw 7; }}) {
        auto progress = fp::Progress::make(1);
        auto outcome = runThrowing(thrower, progress);
        EXPECT_EQ(outcome.calls, 1);
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(outcome.error->is(fp::kCocoaErrorDomain, 512));
        EXPECT_EQ(progress->completedUnitCount(), 1);
    }
    std::ifstream in(DriveShared::logPath());
    std::vector<std::string> lines;
    // Strips the timestamp; without a space, npos + 1 wraps to 0 and the whole line is kept.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(lines, (std::vector<std::string>{"delete f:1 failed: Unexpected failure: std::bad_alloc",
                                               "delete f:1 failed: Unexpected failure: library broke",
                                               "delete f:1 failed: Unexpected failure: unknown exception"}));
}

TEST(MutationGuard, AnExceptionAfterTheAnswerIsNotASecondAnswer) {
    auto progress = fp::Progress::make(1);
    int calls = 0;
    DeleteAnswer answer([&](fp::Expected<void>) { ++calls; }, progress);
    int reports = 0;
    // The answer is already spent when the exception comes, so it must reach neither the callback
    // nor the reporter.
    runTask(answer, [&] { answer.success(); throw std::runtime_error("late"); }, [&](const Error&) { ++reports; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(progress->completedUnitCount(), 1);
}

TEST(MutationGuard, AReportThatThrowsStillAnswers) {
    auto progress = fp::Progress::make(1);
    std::optional<fp::Error> error;
    ChangeAnswer answer([&](fp::ItemPtr, fp::ItemFields, bool, std::optional<fp::Error> e) { error = e; }, progress);
    // This reporter throws before it can fail the answer, so the guard has to supply the failure
    // itself.
    runTask(answer, [] { throw std::runtime_error("first"); }, [](const Error&) { throw std::runtime_error("second"); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(fp::kCocoaErrorDomain, 512));
    EXPECT_EQ(progress->completedUnitCount(), 1);
}

TEST(MutationGuard, NamesAreComposedAndComparedCanonically) {
    // "e" followed by the combining accent U+0301 becomes the single code point U+00E9.
    EXPECT_EQ(composed("Cafe\u0301"), "Caf\u00e9");
    EXPECT_EQ(composed("plain.txt"), "plain.txt");
    EXPECT_TRUE(canonicallyEquivalent("Cafe\u0301", "Caf\u00e9"));
    EXPECT_FALSE(canonicallyEquivalent("Cafe", "Caf\u00e9"));
    // The compatibility ligature is a different name, not a different spelling of "fi".
    EXPECT_FALSE(canonicallyEquivalent("\ufb01le", "file"));
}

}  // namespace
}  // namespace wendra::mutation
