// Fetching contents: verified download into the domain's temporary folder, handed over with
// the current item; refusals for folders, mismatching content and missing configuration.
#include "tests/provider/ProviderTestSupport.h"
#include "core/Sha256.h"
#include "tests/support/Files.h"

namespace wendra::test {
namespace {

namespace code = fp::FileProviderErrorCode;

struct Fetched {
    std::optional<std::filesystem::path> location;
    fp::ItemPtr item;
    std::optional<fp::Error> error;
};

class FetchTest : public ProviderTest {
protected:
    Fetched fetch(const std::string& id, std::optional<fp::ItemVersion> version = std::nullopt) {
        std::promise<Fetched> done;
        auto progress = ext().fetchContents(id, version, [&](auto location, fp::ItemPtr item, auto error) {
            done.set_value({location, item, error});
        });
        EXPECT_EQ(progress->totalUnitCount(), 100);
        auto result = done.get_future().get();
        lastProgress = progress->completedUnitCount();
        return result;
    }
    // A one-chunk content hash: the SHA-256 of the chunk's hexadecimal SHA-256.
    static std::string contentHash(const std::string& bytes) { return sha256Hex(sha256Hex(bytes)); }

    void serveFile(json item, std::string content) {
        server.onAPI("GET", "/sync/items/file/" + std::to_string(item["id"].get<int64_t>()), jsonReply({{"item", item}}));
        server.onAPI("GET", "/files/" + std::to_string(item["id"].get<int64_t>()) + "/download",
                     Reply{200, std::move(content), "application/octet-stream"});
    }
    size_t filesIn(const std::string& folder) {
        if (!std::filesystem::exists(folder)) return 0;
        return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
    }
    std::string temporary() { return home.path() + "/domain-tmp"; }

    int64_t lastProgress = -1;
};

TEST_F(FetchTest, VerifiedDownloadIsHandedOverWithTheCurrentItem) {
    auto item = file(12, 3, "Report.pdf");
    item["content_hash"] = contentHash("hello");
    item["version_number"] = 4;
    serveFile(item, "hello");
    server.onAPI("GET", "/me", jsonReply(me(5, 4194304)));

    auto got = fetch("f:12", fp::ItemVersion{"1", "old"});
    ASSERT_FALSE(got.error) << got.error->localizedDescription();
    ASSERT_TRUE(got.location);
    EXPECT_EQ(got.location->parent_path(), temporary());
    EXPECT_EQ(got.location->filename().string().size(), 36u);
    EXPECT_EQ(contents(*got.location), "hello");
    EXPECT_EQ(got.item->itemVersion().contentVersion, "112") << "the current version, not the one asked for";
    EXPECT_EQ(lastProgress, 100);
    EXPECT_TRUE(logged("downloaded Report.pdf v4"));

    bool sawVersion = false;
    for (const auto& r : server.requests()) {
        if (r.path == "/api/v1/files/files/12/download") sawVersion = r.query == std::map<std::string, std::string>{{"version", "112"}};
    }
    EXPECT_TRUE(sawVersion);
}

TEST_F(FetchTest, WithoutHashOrVersionAnythingIsAccepted) {
    json item{{"type", "file"}, {"id", 13}, {"parent_id", 3}, {"name", "n.txt"}, {"deleted", false}};
    serveFile(item, "any bytes");
    // The /me probe fails: the fetch goes on with the chunk size it has.
    auto got = fetch("f:13");
    ASSERT_FALSE(got.error);
    EXPECT_EQ(contents(*got.location), "any bytes");
    EXPECT_TRUE(logged("downloaded n.txt v0"));
    for (const auto& r : server.requests()) {
        if (r.path == "/api/v1/files/files/13/download") {
            EXPECT_FALSE(r.hasQuery);
        }
    }
}

TEST_F(FetchTest, MismatchingContentIsRefusedAndNothingHandedOver) {
    auto item = file(14, 3, "x.bin");
    item["content_hash"] = contentHash("expected");
    item["size"] = 8;  // the length is right, only the bytes differ
    serveFile(item, "tampered");
    auto got = fetch("f:14");
    ASSERT_TRUE(got.error);
    EXPECT_TRUE(got.error->is(fp::kFileProviderErrorDomain, code::serverUnreachable));
    EXPECT_FALSE(got.location);
    EXPECT_EQ(got.item, nullptr);
    EXPECT_EQ(filesIn(temporary()), 0u);
    EXPECT_NE(lastProgress, 100);
    EXPECT_TRUE(logged("fetch f:14 failed: Can't reach Wendra (Download didn't match its fingerprint)"));
}

// The version the host holds was listed with its hash: the download goes without a look-up,
// and the probe's chunk length is asked once for many fetches.
TEST_F(FetchTest, AListedVersionIsDownloadedWithoutALookUp) {
    auto item = file(16, 5, "listed.txt");
    item["content_hash"] = contentHash("listed");
    item["size"] = 6;
    serveFile(item, "listed");
    server.onAPI("GET", "/me", jsonReply(me(5, 4194304)));
    server.onAPI("GET", "/sync/folders/5/children", jsonReply({{"items", {item}}}));
    ASSERT_EQ(list("d:5").items.size(), 1u);
    for (int i = 0; i < 3; ++i) {
        auto got = fetch("f:16", fp::ItemVersion{"116", "m"});
        ASSERT_FALSE(got.error) << got.error->localizedDescription();
        EXPECT_EQ(contents(*got.location), "listed");
        EXPECT_EQ(got.item->filename(), "listed.txt");
    }
    EXPECT_EQ(requestsTo("/sync/items/file/16"), 0u);
    EXPECT_EQ(requestsTo("/files/16/download"), 3u);
    EXPECT_EQ(requestsTo("/me"), 1u);

    // Another version than the one listed is looked up, as before.
    auto other = fetch("f:16", fp::ItemVersion{"99", "m"});
    ASSERT_FALSE(other.error);
    EXPECT_EQ(requestsTo("/sync/items/file/16"), 1u);
}

// The listed version is gone (the file moved on since): looked up, the current one comes.
TEST_F(FetchTest, AListedVersionNoLongerServedIsLookedUpAndTheCurrentOneFetched) {
    auto listed = file(17, 5, "moved.txt");
    listed["content_hash"] = contentHash("old");
    server.onAPI("GET", "/sync/folders/5/children", jsonReply({{"items", {listed}}}));
    ASSERT_EQ(list("d:5").items.size(), 1u);
    auto current = file(17, 5, "moved.txt");
    current["version_id"] = 200;
    current["content_hash"] = contentHash("new");
    server.onAPI("GET", "/sync/items/file/17", jsonReply({{"item", current}}));
    server.onAPI("GET", "/files/17/download", [](const RecordedRequest& r) {
        return r.query.at("version") == "200" ? Reply{200, "new", "application/octet-stream"} : Reply{404, ""};
    });
    auto got = fetch("f:17", fp::ItemVersion{"117", "m"});
    ASSERT_FALSE(got.error) << got.error->localizedDescription();
    EXPECT_EQ(contents(*got.location), "new");
    EXPECT_EQ(got.item->itemVersion().contentVersion, "200");
    EXPECT_EQ(requestsTo("/files/17/download"), 2u);
}

// The server cuts chunks at another length than the one kept: the fingerprint reads otherwise,
// the probe is asked again, and the download is verified with the new length.
TEST_F(FetchTest, AChangedChunkLengthIsLearntWhenTheFingerprintDisagrees) {
    const std::string bytes = "0123456789";
    // Two chunks of 5: the hash of the two chunk hashes.
    auto item = file(18, 5, "two.bin");
    item["content_hash"] = sha256Hex(sha256Hex("01234") + sha256Hex("56789"));
    item["size"] = 10;
    serveFile(item, bytes);
    std::atomic<int> probes{0};
    server.onAPI("GET", "/me", [&](const RecordedRequest&) { return jsonReply(me(5, probes++ == 0 ? 4194304 : 5)); });
    auto got = fetch("f:18");
    ASSERT_FALSE(got.error) << got.error->localizedDescription();
    EXPECT_EQ(contents(*got.location), bytes);
    EXPECT_EQ(probes.load(), 2);
    EXPECT_EQ(requestsTo("/files/18/download"), 2u);
}

TEST_F(FetchTest, NonFilesAreNoSuchItem) {
    for (const std::string id : {"d:5", "projects", fp::kRootContainerItemIdentifier, "f:x"}) {
        auto got = fetch(id);
        ASSERT_TRUE(got.error) << id;
        EXPECT_TRUE(got.error->is(fp::kFileProviderErrorDomain, code::noSuchItem)) << id;
        EXPECT_FALSE(got.location);
    }
    EXPECT_EQ(apiRequests(), 0u);
    EXPECT_TRUE(logged("fetch d:5 failed: " + fp::noSuchItemError().localizedDescription()));
}

TEST_F(FetchTest, GoneFileAndMissingConfigurationMapToHostCodes) {
    server.onAPI("GET", "/sync/items/file/15", Reply{404, ""});
    EXPECT_TRUE(fetch("f:15").error->is(fp::kFileProviderErrorDomain, code::noSuchItem));
    unconfigure();
    start();
    EXPECT_TRUE(fetch("f:15").error->is(fp::kFileProviderErrorDomain, code::notAuthenticated));
    EXPECT_TRUE(logged("fetch f:15 failed: Wendra Drive isn't connected"));
}

}  // namespace
}  // namespace wendra::test
