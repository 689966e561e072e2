// End to end against the reference server: the seeded drive listed, followed through the
// change feed and opened, with the server's own content hashes.
#include <thread>
#include <vector>

#include "devserver/DevServer.h"
#include "tests/provider/ProviderTestSupport.h"

namespace wendra::test {
namespace {

// Runs the provider extension against a DevServer held by the fixture and takes the expected
// values from that server's own drive object. SetUp starts the server, saves a config that points
// at it and resets the process state, so the extension the tests then use works from that config.
// Each test compares what the extension reports with ids, bytes, cursors or connection counts read
// straight from the server.
class ReferenceTest : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        devserver::DevServerOptions options;
        options.token = "reference-token";
        options.store.seed = true;
        options.store.chunkSize = 16;  // several chunks per seeded file, so the hash check is real
        std::string error;
        reference = devserver::DevServer::start(options, error);
        ASSERT_TRUE(reference) << error;
        DriveConfig config;
        config.baseUrl = reference->baseUrl();
        config.token = options.token;
        config.device = "Studio-Mac";
        ASSERT_TRUE(DriveShared::saveConfig(config).ok());
        // The base set-up has already run, so whatever the process kept from its configuration is
        // dropped before the first call to the extension.
        DriveShared::resetProcessState();
    }
    void TearDown() override {
        // The server goes last, so it is still up for whatever the base tear-down does with the
        // extension.
        ProviderTest::TearDown();
        reference.reset();
    }
    // The path must exist, as the result of find is dereferenced as it is. Tests put "f:" or "d:"
    // before the number to get the provider's identifier.
    int64_t idOf(const std::string& path) { return (*reference->drive().find(path))["id"].get<int64_t>(); }

    std::unique_ptr<devserver::DevServer> reference;
};

TEST_F(ReferenceTest, ListsTheSeededDriveAndOpensAVerifiedFile) {
    auto top = list(fp::kRootContainerItemIdentifier);
    ASSERT_FALSE(top.error);
    ASSERT_EQ(top.items.size(), 2u);
    EXPECT_EQ(top.items[0]->filename(), "Studio");
    EXPECT_EQ(top.items[1]->itemIdentifier(), "projects");

    auto projects = list("projects");
    ASSERT_FALSE(projects.error);
    // Without this check the loop below would pass on an empty listing.
    EXPECT_FALSE(projects.items.empty());
    for (const auto& p : projects.items) EXPECT_EQ(p->parentItemIdentifier(), "projects");

    const int64_t welcome = idOf("Studio/Welcome.txt");
    const auto inStudio = identifiers(list(top.items[0]->itemIdentifier()).items);
    EXPECT_NE(std::find(inStudio.begin(), inStudio.end(), "f:" + std::to_string(welcome)), inStudio.end());

    std::promise<std::pair<std::optional<std::filesystem::path>, std::optional<fp::Error>>> done;
    ext().fetchContents("f:" + std::to_string(welcome), std::nullopt,
                        [&](auto location, fp::ItemPtr, auto error) { done.set_value({location, error}); });
    // Blocks until the callback has run, which also keeps the captured promise alive for as long
    // as it is needed.
    auto [location, error] = done.get_future().get();
    ASSERT_FALSE(error) << error->localizedDescription();
    std::ifstream in(*location, std::ios::binary);
    // With chunks of 16 bytes a longer file is put together from several, so one lost or out of
    // place shows here.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), reference->drive().contentOf(welcome));
    // The set-up gives the configuration no chunk size, so 16 has come from the server.
    EXPECT_EQ((*ext().context()->client())->chunkSize(), 16);
}

TEST_F(ReferenceTest, RequestsFromManyTasksShareAFewConnections) {
    const std::string welcome = "f:" + std::to_string(idOf("Studio/Welcome.txt"));
    ext();  // started before the tasks share it
    constexpr int kThreads = 4;
    // 4 threads times 30 look-ups make 120 requests, far more than the connections allowed below.
    constexpr int kLookups = 30;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kLookups; ++i) EXPECT_FALSE(lookup(welcome).error);
        });
    for (auto& t : threads) t.join();
    // At most one connection per task running at once (the extension's interactive pool).
    EXPECT_LE(reference->connectionsOpened(), ExtensionOptions{}.interactiveThreads);
}

TEST_F(ReferenceTest, ChangeFeedFollowsEditsElsewhereAndHidesTheDriveArea) {
    auto start = anchor();
    ASSERT_TRUE(start);
    EXPECT_EQ(*start, std::to_string(reference->drive().cursor()));

    const int64_t studio = idOf("Studio");
    auto created = reference->drive().adminCreateFile(studio, "New.txt", std::string("fresh"));
    ASSERT_TRUE(created.ok());
    const int64_t fresh = created.body["item"]["id"].get<int64_t>();
    // Both changes come after the starting anchor, so the page read from it holds one new file and
    // one deletion.
    ASSERT_TRUE(reference->drive().adminDelete("file", idOf("Studio/Welcome.txt")).ok());

    auto page = changes(*start);
    ASSERT_FALSE(page.error);
    const auto updated = identifiers(page.updated);
    EXPECT_NE(std::find(updated.begin(), updated.end(), "f:" + std::to_string(fresh)), updated.end());
    EXPECT_EQ(page.deleted.size(), 1u);
    EXPECT_EQ(page.anchor, std::to_string(reference->drive().cursor()));
    // Reading the feed also stores how far it got, not just the anchor handed back.
    EXPECT_EQ(DriveShared::seenCursor(), reference->drive().cursor());

    // With the Studio area marked as the drive, the top level is its contents.
    ASSERT_TRUE(reference->drive().adminSetDriveArea(studio).ok());
    auto top = list(fp::kRootContainerItemIdentifier);
    ASSERT_FALSE(top.error);
    EXPECT_EQ(DriveShared::driveRootId(), studio);
    for (const auto& item : top.items) EXPECT_EQ(item->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
    // From cursor 0 the feed reaches back over the Studio folder itself, which must not appear as
    // an item now that it is the root.
    auto all = changes("0");
    for (const auto& id : identifiers(all.updated)) EXPECT_NE(id, "d:" + std::to_string(studio));
}

}  // namespace
}  // namespace wendra::test
