// Thumbnails against a loopback server: the size asked for, which items reach the server, and
// how each reply is reported.
#include <cmath>
#include <limits>
#include <set>

#include "tests/provider/ProviderTestSupport.h"
#include "provider/ThumbnailFetch.h"

namespace wendra::test {
namespace {

// Checks how fetchThumbnails turns a batch of identifiers into requests and per-item reports, and
// how thumbnailPixels picks the size that is sent. ThumbnailTest::fetch starts a batch, blocks
// until its final callback and hands back a BatchOutcome, so the tests look at finished batches.
// An item's failure stays in its Reported entry, apart from the error of the batch as a whole. The
// scripted server's request list then shows which identifiers led to a request.
struct Reported {
    fp::ItemIdentifier identifier;
    std::optional<std::string> image;
    std::optional<fp::Error> error;
};

// An empty final means the batch itself finished normally, even when single items carry errors.
// The two counts are read from the progress after the end.
struct BatchOutcome {
    std::vector<Reported> items;
    std::optional<fp::Error> final;
    int64_t completed = 0;
    int64_t total = 0;
};

class ThumbnailTest : public ProviderTest {
protected:
    BatchOutcome fetch(std::vector<fp::ItemIdentifier> identifiers, fp::Size size = {64, 64}) {
        BatchOutcome outcome;
        std::promise<void> done;
        auto progress = ext().fetchThumbnails(
            std::move(identifiers), size,
            [&](const fp::ItemIdentifier& id, std::optional<std::string> image, std::optional<fp::Error> error) {
                // Appends without a lock, so fetch relies on the item reports not overlapping and
                // on all of them coming before the final callback.
                outcome.items.push_back({id, std::move(image), std::move(error)});
            },
            [&](fp::Expected<void> finished) {
                if (!finished) outcome.final = finished.error();
                done.set_value();
            });
        // The callbacks hold references to outcome and done, so fetch must not return before the
        // final one has run.
        done.get_future().get();
        outcome.completed = progress->completedUnitCount();
        outcome.total = progress->totalUnitCount();
        return outcome;
    }
};

struct PixelCase {
    double width, height;
    int64_t pixels;
};

class ThumbnailPixelsTest : public ::testing::TestWithParam<PixelCase> {};

TEST_P(ThumbnailPixelsTest, LargerSideRoundedUpAndAtLeastOne) {
    EXPECT_EQ(thumbnailPixels({GetParam().width, GetParam().height}), GetParam().pixels);
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The larger side counts whichever it is: 127.2 by 64 and 64 by 127.2 both give 128. Zero and
// negative sizes give 1. A NaN side gives way to the other, so NaN by 10 is 10, and two NaNs give
// 1. Infinity and 1e300 stop at 2 to the power 31, which is 2147483648.
INSTANTIATE_TEST_SUITE_P(Sizes, ThumbnailPixelsTest,
                         ::testing::Values(PixelCase{256, 128, 256}, PixelCase{0.5, 0.5, 1}, PixelCase{127.2, 64, 128},
                                           PixelCase{64, 127.2, 128}, PixelCase{1.5, 0, 2}, PixelCase{1, 1, 1},
                                           PixelCase{0, 0, 1}, PixelCase{-40, -3, 1}, PixelCase{kNaN, 10, 10},
                                           PixelCase{kNaN, kNaN, 1}, PixelCase{-kInfinity, 3, 3},
                                           PixelCase{kInfinity, 1, int64_t{1} << 31}, PixelCase{1e300, 1, int64_t{1} << 31}));

TEST_F(ThumbnailTest, AsksForTheFilesCurrentPictureAtThePixelSize) {
    server.onAPI("GET", "/files/12/thumbnail", Reply{200, "PNG-12", "image/png"});
    const auto outcome = fetch({"f:12"}, {127.2, 64});
    ASSERT_EQ(outcome.items.size(), 1u);
    EXPECT_EQ(outcome.items[0].identifier, "f:12");
    EXPECT_EQ(outcome.items[0].image, "PNG-12");
    EXPECT_EQ(outcome.items[0].error, std::nullopt);
    EXPECT_EQ(outcome.final, std::nullopt);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // 127.2 is the larger side and rounds up to 128. The whole map is compared, so an extra query
    // parameter would fail too.
    EXPECT_EQ(requests[0].query, (std::map<std::string, std::string>{{"size", "128"}}));
}

TEST_F(ThumbnailTest, ItemsThatAreNotFilesAnswerNothingWithoutARequest) {
    // A folder, two containers, an unknown prefix, and the file prefix followed by letters or by
    // nothing: none of them yields a file number.
    const std::vector<fp::ItemIdentifier> ids{"d:3", "projects", fp::kRootContainerItemIdentifier, "x:1", "f:abc", "f:"};
    const auto outcome = fetch(ids);
    ASSERT_EQ(outcome.items.size(), ids.size());
    std::set<fp::ItemIdentifier> seen;
    for (const auto& item : outcome.items) {
        seen.insert(item.identifier);
        EXPECT_EQ(item.image, std::nullopt) << item.identifier;
        EXPECT_EQ(item.error, std::nullopt) << item.identifier;
    }
    // The order is left open here. The six ids are distinct, so six reports and an equal set mean
    // one report for each.
    EXPECT_EQ(seen, std::set<fp::ItemIdentifier>(ids.begin(), ids.end()));
    EXPECT_EQ(outcome.final, std::nullopt);
    // Items answered without a request still count towards the progress.
    EXPECT_EQ(outcome.completed, static_cast<int64_t>(ids.size()));
    EXPECT_TRUE(server.requests().empty());
}

// With both image and errorCode empty, the item is expected to be answered with neither a picture
// nor an error.
struct ReplyCase {
    const char* name;
    Reply reply;
    std::optional<std::string> image;
    std::optional<int64_t> errorCode;  // NSFileProviderErrorDomain
};

// ThumbnailTest is already a gtest fixture, so the parameter comes in through the interface;
// TestWithParam would add a second Test base.
class ThumbnailReplyTest : public ThumbnailTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ThumbnailReplyTest, ReportsTheItemAndNeverFailsTheBatch) {
    server.onAPI("GET", "/files/7/thumbnail", GetParam().reply);
    const auto outcome = fetch({"f:7"});
    ASSERT_EQ(outcome.items.size(), 1u);
    EXPECT_EQ(outcome.items[0].image, GetParam().image);
    if (GetParam().errorCode) {
        ASSERT_TRUE(outcome.items[0].error);
        EXPECT_EQ(outcome.items[0].error->domain, fp::kFileProviderErrorDomain);
        EXPECT_EQ(outcome.items[0].error->code, *GetParam().errorCode);
    } else {
        EXPECT_EQ(outcome.items[0].error, std::nullopt);
    }
    EXPECT_EQ(outcome.final, std::nullopt);
    EXPECT_EQ(outcome.completed, 1);
}

// An empty body, 404 and 403 mean there is no picture, which is not an error; 503 and 429 are
// reported as -1004, the code an unreachable server gives. The picture holds a zero byte, so its
// length of 6 is spelled out to keep the string from ending there.
INSTANTIATE_TEST_SUITE_P(
    Replies, ThumbnailReplyTest,
    ::testing::Values(ReplyCase{"Picture", Reply{200, std::string("\x89PNG\0\x01", 6), "image/png"},
                                std::string("\x89PNG\0\x01", 6), std::nullopt},
                      ReplyCase{"EmptyBody", Reply{200, "", "image/png"}, std::nullopt, std::nullopt},
                      ReplyCase{"NotFound", Reply{404, R"({"message":"No such file"})"}, std::nullopt, std::nullopt},
                      ReplyCase{"Forbidden", Reply{403, ""}, std::nullopt, std::nullopt},
                      ReplyCase{"Busy", Reply{503, ""}, std::nullopt, -1004},
                      ReplyCase{"TooManyRequests", Reply{429, ""}, std::nullopt, -1004}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThumbnailTest, UnreachableServerIsReportedPerItem) {
    DriveConfig unreachable;
    unreachable.baseUrl = "http://127.0.0.1:1";
    unreachable.token = "secret-token";
    unreachable.device = "Studio-Mac";
    ASSERT_TRUE(DriveShared::saveConfig(unreachable).ok());
    // Drops what the process holds of the working configuration, so the batch goes to the new
    // address, where nothing is expected to listen.
    DriveShared::resetProcessState();
    const auto outcome = fetch({"f:1", "f:2"});
    ASSERT_EQ(outcome.items.size(), 2u);
    for (const auto& item : outcome.items) {
        EXPECT_EQ(item.image, std::nullopt);
        ASSERT_TRUE(item.error);
        EXPECT_TRUE(item.error->is(fp::kFileProviderErrorDomain, -1004));
    }
    EXPECT_EQ(outcome.final, std::nullopt);
}

TEST_F(ThumbnailTest, WithoutConfigurationEveryItemIsAnsweredInOrderWithNothing) {
    unconfigure();
    // Neither sorted nor all files, so the check by index below tells kept order from sorting or
    // from files being handled apart.
    const std::vector<fp::ItemIdentifier> ids{"f:3", "f:1", "d:2", "f:9"};
    const auto outcome = fetch(ids);
    ASSERT_EQ(outcome.items.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(outcome.items[i].identifier, ids[i]);
        EXPECT_EQ(outcome.items[i].image, std::nullopt);
        EXPECT_EQ(outcome.items[i].error, std::nullopt);
    }
    EXPECT_EQ(outcome.final, std::nullopt);
    EXPECT_TRUE(server.requests().empty());
    // Nothing but the extension's start is logged.
    EXPECT_EQ(logLines(), std::vector<std::string>{"extension started for domain wendra"});
}

TEST_F(ThumbnailTest, EmptyBatchFinishesAtOnce) {
    // No item report can come for an empty batch, so fetch returns only because the final callback
    // still runs.
    const auto outcome = fetch({});
    EXPECT_TRUE(outcome.items.empty());
    EXPECT_EQ(outcome.final, std::nullopt);
    EXPECT_EQ(outcome.total, 0);
}

}  // namespace
}  // namespace wendra::test
