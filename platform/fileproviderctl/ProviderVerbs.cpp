// Verbs that drive a provider plug-in as the host does: item, list, changes, anchor, fetch.
// Each loads the plug-in (--provider PATH, else the one registered for --domain ID, by default
// the only registered domain), makes one call, waits for its callback and prints one JSON line.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/fileproviderctl/ProviderSession.h"
#include "platform/fileproviderctl/Verb.h"
#include "platform/manager/ManagerErrors.h"

namespace fpctl {

namespace {

using nlohmann::json;

// Runs `call` with a loaded provider after checking the number of words; returns the exit code.
int withProvider(const std::string& verb, const Options& options, size_t minArgs, size_t maxArgs,
                 const std::function<int(Provider&, const Options&)>& call) {
    // Checked before anything is loaded, so a wrong number of words never runs plug-in code. It
    // also lets each verb index positional up to its minimum without further checks.
    if (options.positional.size() < minArgs || options.positional.size() > maxArgs) return reportUsage(verb);
    // The provider lives in this frame until `call` returns, so enumerators and answers local to a
    // verb are destroyed before the extension and its loader.
    auto provider = loadProvider(options.provider, options.domain);
    if (!provider) return reportError(provider.error());
    return call(*provider, options);
}

int itemVerb(const Options& options) {
    return withProvider("item", options, 1, 1, [](Provider& p, const Options& o) {
        // The callback writes here by reference, possibly from another thread. That is sound
        // because take() below blocks, without a time limit, until the callback has set the value.
        Answer<std::pair<fp::ItemPtr, std::optional<fp::Error>>> answer;
        p.extension->itemForIdentifier(identifierFor(o.positional[0]), [&](fp::ItemPtr item, std::optional<fp::Error> e) {
            answer.set({std::move(item), std::move(e)});
        });
        auto [item, error] = answer.take();
        if (error) return reportError(*error);
        // A callback with neither item nor error counts as "no such item", so itemJSON never
        // receives a null item.
        if (!item) return reportError(fp::noSuchItemError());
        printJSON({{"item", itemJSON(*item)}});
        return kExitOK;
    });
}

// Gathers the batches of one enumeration, of items or of changes, and lets the main thread wait
// for its end. Batches may arrive from any thread and are appended under the lock; whichever
// finish method is called fills done_, which releases wait(). Read items() and deleted() after
// wait(), as before that they may be incomplete. One observer serves one enumeration, since
// nothing is reset.
class CollectingObserver final : public fp::EnumerationObserver, public fp::ChangeObserver {
public:
    void didEnumerate(std::vector<fp::ItemPtr> items) override { append(std::move(items)); }
    void didUpdate(std::vector<fp::ItemPtr> items) override { append(std::move(items)); }
    void didDeleteItemsWithIdentifiers(std::vector<fp::ItemIdentifier> identifiers) override {
        std::lock_guard lock(mutex_);
        for (auto& id : identifiers) deleted_.push_back(std::move(id));
    }
    void finishEnumeratingUpTo(std::optional<fp::Page>) override { done_.set({std::nullopt, std::nullopt, false}); }
    void finishEnumeratingChanges(fp::SyncAnchor anchor, bool moreComing) override {
        done_.set({std::nullopt, std::move(anchor), moreComing});
    }
    // Fills the same done_ as the successful endings, so a failure also releases the waiting
    // thread.
    void finishEnumeratingWithError(fp::Error error) override { done_.set({std::move(error), std::nullopt, false}); }

    struct Finish {
        std::optional<fp::Error> error;
        // Set only by finishEnumeratingChanges; a finished item listing or an error leaves it
        // empty.
        std::optional<fp::SyncAnchor> anchor;
        bool more = false;
    };
    // Call once: the result is moved out of done_, so a second call would get the moved-from
    // value.
    Finish wait() { return done_.take(); }
    // Returns a copy made under the lock, so the caller can walk it while the observer stays open
    // to further batches.
    std::vector<fp::ItemPtr> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::vector<fp::ItemIdentifier> deleted() {
        std::lock_guard lock(mutex_);
        return deleted_;
    }

private:
    void append(std::vector<fp::ItemPtr> items) {
        std::lock_guard lock(mutex_);
        for (auto& item : items) items_.push_back(std::move(item));
    }
    // Guards items_ and deleted_. done_ has its own lock, so waiting for the end does not block
    // incoming batches.
    std::mutex mutex_;
    std::vector<fp::ItemPtr> items_;
    std::vector<fp::ItemIdentifier> deleted_;
    Answer<Finish> done_;
};

// May return null when the extension has no enumerator for the container, so callers test the
// result before using it.
std::shared_ptr<fp::Enumerator> enumeratorFor(Provider& p, const std::string& container) {
    return p.extension->enumeratorForContainerItemIdentifier(identifierFor(container));
}

int listVerb(const Options& options) {
    return withProvider("list", options, 1, 1, [](Provider& p, const Options& o) {
        auto enumerator = enumeratorFor(p, o.positional[0]);
        if (!enumerator) return reportError(fp::noSuchItemError());
        // Shared ownership lets the enumerator keep its own reference to the observer, independent
        // of this function's.
        auto observer = std::make_shared<CollectingObserver>();
        enumerator->enumerateItems(observer, fp::kInitialPageSortedByName);
        // Must come before items() is read, because batches may still be arriving until the finish
        // callback.
        auto finish = observer->wait();
        if (finish.error) return reportError(*finish.error);
        printJSON({{"items", itemsJSON(observer->items())}});
        return kExitOK;
    });
}

int changesVerb(const Options& options) {
    return withProvider("changes", options, 1, 1, [](Provider& p, const Options& o) {
        // Without --container the changes are those of the working set, the same default the
        // anchor verb uses, so an anchor printed there fits here.
        auto enumerator = enumeratorFor(p, o.container.value_or("workingset"));
        if (!enumerator) return reportError(fp::noSuchItemError());
        auto observer = std::make_shared<CollectingObserver>();
        enumerator->enumerateChanges(observer, o.positional[0]);
        auto finish = observer->wait();
        if (finish.error) return reportError(*finish.error);
        // Past the error check the anchor is present as long as the enumerator ended through
        // finishEnumeratingChanges. When "more" is true, the caller continues by passing the
        // printed anchor to another changes call.
        printJSON({{"updated", itemsJSON(observer->items())},
                   {"deleted", observer->deleted()},
                   {"anchor", *finish.anchor},
                   {"more", finish.more}});
        return kExitOK;
    });
}

int anchorVerb(const Options& options) {
    return withProvider("anchor", options, 0, 1, [](Provider& p, const Options& o) {
        auto enumerator = enumeratorFor(p, o.positional.empty() ? "workingset" : o.positional[0]);
        if (!enumerator) return reportError(fp::noSuchItemError());
        Answer<std::optional<fp::SyncAnchor>> answer;
        enumerator->currentSyncAnchor([&](std::optional<fp::SyncAnchor> anchor) { answer.set(std::move(anchor)); });
        auto anchor = answer.take();
        // A provider without an anchor is a valid answer, printed as null with a successful exit
        // code.
        printJSON({{"anchor", anchor ? json(*anchor) : json(nullptr)}});
        return kExitOK;
    });
}

// Moves the fetched file to `to`, copying when the two are on different file systems.
[[nodiscard]] fp::Expected<void> moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    // On POSIX, rename replaces an existing file at the destination, which is why the copy below
    // also overwrites.
    std::filesystem::rename(from, to, error);
    if (!error) return {};
    // Only a move between file systems falls back to copying; any other failure, such as a missing
    // target directory, is reported at once.
    if (error != std::errc::cross_device_link) return fp::fileSystemError("move", to.string(), error.value());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return fp::fileSystemError("copy", to.string(), error.value());
    // The content is already in place by now, so a failure to remove the source does not fail the
    // fetch.
    std::filesystem::remove(from, error);
    return {};
}

int fetchVerb(const Options& options) {
    return withProvider("fetch", options, 2, 2, [](Provider& p, const Options& o) {
        struct Fetched {
            std::optional<std::filesystem::path> location;
            fp::ItemPtr item;
            std::optional<fp::Error> error;
        };
        Answer<Fetched> answer;
        p.extension->fetchContents(identifierFor(o.positional[0]), std::nullopt,
                                   [&](std::optional<std::filesystem::path> location, fp::ItemPtr item,
                                       std::optional<fp::Error> error) {
                                       answer.set({std::move(location), std::move(item), std::move(error)});
                                   });
        auto fetched = answer.take();
        if (fetched.error) return reportError(*fetched.error);
        // Both parts are needed: the location to move the file, and the item to print.
        if (!fetched.location || !fetched.item) return reportError(fp::noSuchItemError());
        const std::string destination = o.positional[1];
        // Moving before printing means the success line appears only once the file is at its
        // destination. The path is printed as the user typed it.
        if (auto moved = moveFile(*fetched.location, destination); !moved) return reportError(moved.error());
        printJSON({{"item", itemJSON(*fetched.item)}, {"path", destination}});
        return kExitOK;
    });
}

const VerbRegistration itemRegistration({"item", std::string("ID ") + kProviderUsage, providerOptionsAnd(), itemVerb});
const VerbRegistration listRegistration({"list", std::string("CONTAINER ") + kProviderUsage, providerOptionsAnd(), listVerb});
// The parser enforces the option list while the usage text is only shown, so an option added to
// one has to be added to the other.
const VerbRegistration changesRegistration({"changes", std::string("ANCHOR [--container C] ") + kProviderUsage,
                                            providerOptionsAnd({Option::container}), changesVerb});
const VerbRegistration anchorRegistration(
    {"anchor", std::string("[CONTAINER] ") + kProviderUsage, providerOptionsAnd(), anchorVerb});
const VerbRegistration fetchRegistration({"fetch", std::string("ID DEST ") + kProviderUsage, providerOptionsAnd(), fetchVerb});

}  // namespace

}  // namespace fpctl
