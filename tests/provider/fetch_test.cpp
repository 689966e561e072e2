// Fetching contents: verified download into the domain's temporary folder, handed over with
// the current item; refusals for folders, mismatching content and missing configuration.
#include "tests/provider/ProviderTestSupport.h"
#include "core/Sha256.h"
#include "tests/support/Files.h"

namespace wendra::test {
namespace {

namespace code = fp::FileProviderErrorCode;

// Fetches file contents and checks what the host is handed. serveFile registers an item together
// with its bytes, and fetch calls the extension, waits for the completion callback and returns
// location, item and error in one value. On success the bytes lie in the domain's temporary
// folder; on a mismatch nothing may remain there. Progress is noted after each callback, so a test
// can tell a finished fetch from a refused one.
struct Fetched {
    std::optional<std::filesystem::path> location;
    fp::ItemPtr item;
    std::optional<fp::Error> error;
};

class FetchTest : public ProviderTest {
protected:
    // done lives on this stack and is captured by reference, so the wait for the future has to
    // come before the return. Progress is read straight after it, so a successful fetch must reach
    // 100 before it calls back.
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
        // Iterating over a missing folder would throw, and a refused fetch need not have created
        // it.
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
    // The name is 36 characters long, unlike the ten of Report.pdf: the file isn't stored under
    // the item's name.
    EXPECT_EQ(got.location->filename().string().size(), 36u);
    EXPECT_EQ(contents(*got.location), "hello");
    EXPECT_EQ(got.item->itemVersion().contentVersion, "112") << "the current version, not the one asked for";
    EXPECT_EQ(lastProgress, 100);
    EXPECT_TRUE(logged("downloaded Report.pdf v4"));

    bool sawVersion = false;
    for (const auto& r : server.requests()) {
        // The path is recorded in full, so what onAPI registers as /files/12/download appears
        // under /api/v1/files. The request must carry version 112, the current content version,
        // while the log shows version_number 4.
        if (r.path == "/api/v1/files/files/12/download") sawVersion = r.query == std::map<std::string, std::string>{{"version", "112"}};
    }
    EXPECT_TRUE(sawVersion);
}

// With neither hash nor version there is nothing to compare, so the bytes are accepted as they
// come, the log says v0 and the download request carries no query.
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

// A mismatch is reported as serverUnreachable, no file is left in the temporary folder and
// progress doesn't end at 100.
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

// Refused from the identifier, before any request, but with a failure line in the log, which a
// failed look-up doesn't write.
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
