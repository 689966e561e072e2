// The write tests' link to the reference server: an in-process server holding the seeded drive,
// the account stored for it, and the change feed read the way the host reads it after a
// signal. One per test.
#pragma once

#include <future>

#include "devserver/DevServer.h"
#include "tests/provider/WriteFixture.h"

namespace wendra::test {

// Collects one change page.
class ChangePageWaiter final : public fp::ChangeObserver {
public:
    struct Page {
        std::optional<fp::SyncAnchor> anchor;
        bool more = false;
        std::optional<fp::Error> error;
    };
    void didUpdate(std::vector<fp::ItemPtr>) override {}
    void didDeleteItemsWithIdentifiers(std::vector<fp::ItemIdentifier>) override {}
    void finishEnumeratingChanges(fp::SyncAnchor anchor, bool more) override { done_.set_value({std::move(anchor), more, {}}); }
    void finishEnumeratingWithError(fp::Error error) override { done_.set_value({{}, false, std::move(error)}); }
    Page wait() { return done_.get_future().get(); }

private:
    std::promise<Page> done_;
};

class ReferenceWriteTest : public WriteTest {
protected:
    static constexpr const char* kToken = "reference-token";

    void SetUp() override {
        WriteTest::SetUp();
        devserver::DevServerOptions options;
        options.token = kToken;
        options.store.seed = true;
        options.store.chunkSize = 16;  // several chunks per small file
        std::string error;
        reference = devserver::DevServer::start(options, error);
        ASSERT_TRUE(reference) << error;
        connect(reference->baseUrl(), kToken);
        // The drive as the host first sees it: the areas and the cursor it listed them at.
        ASSERT_TRUE(extension().context()->client().value()->roots());
        DriveShared::setSeenCursor(reference->drive().cursor());
        anchor_ = std::to_string(reference->drive().cursor());
    }
    void TearDown() override {
        WriteTest::TearDown();
        reference.reset();
    }

    devserver::DriveStore& drive() { return reference->drive(); }
    int64_t idOf(const std::string& path) {
        auto item = drive().find(path);
        EXPECT_TRUE(item) << path;
        return item ? (*item)["id"].get<int64_t>() : -1;
    }
    std::string folderId(const std::string& path) { return "d:" + std::to_string(idOf(path)); }
    std::string fileId(const std::string& path) { return "f:" + std::to_string(idOf(path)); }
    std::optional<std::string> contentAt(const std::string& path) {
        auto item = drive().find(path);
        if (!item) return std::nullopt;
        return drive().contentOf((*item)["id"].get<int64_t>());
    }

    // Reads the change feed from the last anchor to its end, as the host does after a signal;
    // this records the seen cursor. False when a page fails.
    bool readChanges() {
        auto enumerator = extension().enumeratorForContainerItemIdentifier(fp::kWorkingSetContainerItemIdentifier);
        for (;;) {
            auto observer = std::make_shared<ChangePageWaiter>();
            enumerator->enumerateChanges(observer, anchor_);
            auto page = observer->wait();
            if (page.error || !page.anchor) return false;
            anchor_ = *page.anchor;
            if (!page.more) return true;
        }
    }

    std::unique_ptr<devserver::DevServer> reference;

private:
    fp::SyncAnchor anchor_;
};

}  // namespace wendra::test
