// Many look-ups and listings at once on one extension: every callback runs exactly once, also
// for work still queued when the extension is destroyed.
#include <atomic>
#include <thread>

#include "tests/provider/ProviderTestSupport.h"
#include "tests/support/Constants.h"

namespace wendra::test {
namespace {

// Starts 200 look-ups and listings from eight threads on one extension, destroys it while work may
// still be queued, and then checks that each operation was answered exactly once. Operation n owns
// slot n in two vectors: a look-up adds to its counter, while a listing stores an observer that
// counts its own finishes. callbacks() reads whichever of the two applies. The results may be read
// only after the extension is gone, since its destruction waits for the remaining callbacks.
class ConcurrencyTest : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        server.onAPI("GET", "/sync/folders/5/children", jsonReply({{"items", {file(30, 5, "a.txt"), folder(31, 5, "B")}}}));
        server.onAPI("GET", "/sync/roots", jsonReply({{"cursor", 1}, {"roots", {{{"kind", "studio"}, {"folder", folder(1, std::nullopt, "S")}}}}}));
        for (int id = 0; id < 10; ++id)
            server.onAPI("GET", "/sync/items/file/" + std::to_string(id), jsonReply({{"item", file(id, 5, "f.txt")}}));
    }

    // Starts operation `n` (look-ups and listings of several kinds); `calls[n]` counts its
    // callbacks.
    void startOperation(FileProviderExtension& e, int n, std::vector<std::atomic<int>>& calls,
                        std::vector<std::shared_ptr<Observer>>& observers) {
        // The remainder picks the kind: 0 looks up a file the server knows, 1 an identifier
        // without a reply set up for it, 2 lists folder 5 and 3 lists the top level. Within kind
        // 1, n = 1, 9, 17 ask for "projects" and n = 5, 13, 21 for the unreadable "f:abc".
        switch (n % 4) {
        case 0:
            // n is captured by value because the callback can run after this method has returned.
            // The counters are captured by reference and must outlive the extension.
            e.itemForIdentifier("f:" + std::to_string(n % 10), [&calls, n](fp::ItemPtr item, std::optional<fp::Error> error) {
                EXPECT_TRUE(item || error);
                calls[n].fetch_add(1);
            });
            break;
        case 1:
            e.itemForIdentifier(n % 8 == 1 ? "projects" : "f:abc", [&calls, n](fp::ItemPtr, std::optional<fp::Error>) {
                calls[n].fetch_add(1);
            });
            break;
        default: {
            auto observer = std::make_shared<Observer>();
            // Each n is started by one thread and has a slot of its own, so the vector needs no
            // lock as long as it isn't resized.
            observers[n] = observer;
            e.enumeratorForContainerItemIdentifier(n % 4 == 2 ? "d:5" : fp::kRootContainerItemIdentifier)
                ->enumerateItems(observer, fp::kInitialPageSortedByName);
            break;
        }
        }
    }

    // An empty observer slot marks a look-up, whose count is in the atomic counter.
    int callbacks(int n, std::vector<std::atomic<int>>& calls, std::vector<std::shared_ptr<Observer>>& observers) {
        return observers[n] ? observers[n]->finishes() : calls[n].load();
    }
};

TEST_F(ConcurrencyTest, TwoHundredLookUpsAndListingsEachAnswerOnce) {
    constexpr int kOperations = 200, kThreads = 8;
    // Both vectors are declared outside the block so that they are still there while the extension
    // is being destroyed and late callbacks write to them.
    std::vector<std::atomic<int>> calls(kOperations);
    std::vector<std::shared_ptr<Observer>> observers(kOperations);
    {
        FileProviderExtension extension(fp::Domain{wendra::test::kDomainIdentifier, wendra::test::kDomainDisplayName}, ExtensionOptions{service, nullptr, 8, 4});
        std::vector<std::thread> hosts;
        for (int t = 0; t < kThreads; ++t) {
            hosts.emplace_back([&, t] {
                // Thread t takes t, t + 8, t + 16 and so on, 25 operations each. As 8 is a
                // multiple of 4, a thread stays with one kind, and the different kinds overlap
                // across threads.
                for (int n = t; n < kOperations; n += kThreads) startOperation(extension, n, calls, observers);
            });
        }
        // The threads use the extension by reference, so they must have ended before the block
        // closes and destroys it.
        for (auto& h : hosts) h.join();
        // Destroying the extension waits for everything still queued.
    }
    // Expecting exactly 1 catches a lost callback as well as a doubled one.
    for (int n = 0; n < kOperations; ++n) EXPECT_EQ(callbacks(n, calls, observers), 1) << "operation " << n;
    // These are the 50 listings of folder 5 (n = 2, 6, up to 198). Each must be complete and
    // without error, not merely finished.
    for (int n = 2; n < kOperations; n += 4) {
        auto listing = observers[n]->listing();
        EXPECT_FALSE(listing.error);
        EXPECT_EQ(identifiers(listing.items), (std::vector<std::string>{"f:30", "d:31"}));
    }
}

}  // namespace
}  // namespace wendra::test
