/*
 * Drives the real change queue, replica and content cache against a scripted provider, one step at
 * a time, and checks after each step that nothing was lost or sent in a forbidden order. A Harness
 * turns steps into what a user, another client or the provider would do, waits for the queue to
 * rest, and then checks its invariants. Time is a model clock, and the provider holds changes back
 * until a step answers them, so a list of steps can be replayed. generate() makes such lists from
 * a seed, run() plays one, shrink() cuts a failing one down, and format() and parse() turn them
 * into text and back.
 */
#include "tests/platform/host/QueueModel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "platform/framework/ItemTemplate.h"
#include "platform/host/queue/ChangeQueue.h"
#include "platform/host/base/HostLog.h"
#include "tests/support/TempDir.h"

namespace fp::host::model {

namespace {

namespace fs = std::filesystem;

// Indexed by the value of Op, as is the weights table in generate(). A new op must go in at the
// same position in all three.
const char* const kOpNames[] = {"create", "mkdir", "open", "write", "close", "read", "save-over", "rename", "move",
                                "remove", "other-edit", "other-rename", "other-move", "other-delete", "page", "list",
                                "answer", "time", "restart"};
constexpr int kOps = static_cast<int>(sizeof kOpNames / sizeof *kOpNames);
// Steps choose from these by remainder. With so few names, creations, renames and moves often meet
// one that is taken.
const char* const kFileNames[] = {"a.txt", "b.txt", "c.txt"};
const char* const kFolderNames[] = {"F", "G"};
// Indexed by the value of Answer; the last takes a number after it in text, as in "other2".
const char* const kAnswerNames[] = {"ok", "away", "refused", "taken", "gone", "other"};

constexpr uint64_t kContents = 1;  // ItemFields::contents
constexpr uint64_t kNaming = 2 | 4;  // ItemFields::filename | parentItemIdentifier
// Wall time when the model clock stands at 0. It is fixed, so runs do not depend on the real date.
constexpr int64_t kEpochMs = 1'800'000'000'000;
// Real time, not model time: it bounds how long rest() waits for the queue's threads.
constexpr auto kRestWithin = std::chrono::seconds(20);

// A file that cannot be opened reads as empty, so callers can't tell a missing file from an empty
// one.
std::string readFile(const fs::path& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

std::string readFd(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    // pread starts at offset 0 and leaves the descriptor's own position alone.
    for (off_t at = 0; (n = ::pread(fd, buffer, sizeof buffer, at)) > 0; at += n) out.append(buffer, static_cast<size_t>(n));
    return out;
}

bool writeFile(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write counts as a failure, and the descriptor is closed either way.
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
}

// Every edit is one token, "<L12>" made here or "<O3>" by someone else; a file's contents are
// the tokens of the edits it is made of.
std::vector<std::string> tokensOf(const std::string& bytes) {
    std::vector<std::string> out;
    // "<L12><O3>" gives two tokens; an opening bracket with no closing one ends the search.
    for (size_t at = bytes.find('<'); at != std::string::npos; at = bytes.find('<', at + 1)) {
        const size_t end = bytes.find('>', at);
        if (end == std::string::npos) break;
        out.push_back(bytes.substr(at, end - at + 1));
    }
    return out;
}

// Wall and steady time move only when the model moves them.
class ModelClock final : public HostClock {
public:
    // Atomic because stopHost() moves it while queue_->stop() runs on another thread.
    std::atomic<int64_t> ms{0};
    WallTime wallNow() const override { return WallTime(std::chrono::milliseconds(kEpochMs + ms.load())); }
    SteadyTime steadyNow() const override { return SteadyTime(std::chrono::milliseconds(ms.load())); }
};

// Always open: the model serves change pages only while no change is out, which is what the
// host's gate achieves.
class ModelGate final : public MutationGate {
public:
    // Set by Harness to drop forgotten contents from the cache; while it is empty, deltas are
    // ignored.
    std::function<void(ReplicaDelta&&)> apply;
    bool beginMutation(const MutationScope&) override { return true; }
    void endMutation(bool, const std::vector<std::string>&) override {}
    void applyDelta(ReplicaDelta&& delta) override {
        if (apply) apply(std::move(delta));
    }
};

// The provider's side: a tree of items with versions and a change log, answering the
// provider's way (conflicted copies, taken names, stale deletions refused). Every change the
// queue asks for waits until the model answers it; look-ups and listings answer at once.
class ScriptedProvider final : public ReplicatedExtension {
public:
    // version moves only with the contents, meta with any change. changedAt is the cursor of the
    // last change, which servePage() compares with the host's anchor.
    struct ServerItem {
        std::string id, parent, name;
        bool folder = false;
        std::string content;
        int64_t version = 0;  // of the contents
        int64_t meta = 0;
        int64_t changedAt = 0;
    };
    // One request held back. Creations and modifications are answered through changed, deletions
    // through removed. bytes holds the contents as they were when the call came, whatever happens
    // to the file later.
    struct Call {
        enum Kind { create, modify, remove } kind = create;
        ItemPtr item;
        uint64_t fields = 0;
        ItemVersion base;
        std::string identifier;
        std::optional<std::string> bytes;
        ItemChangeCompletion changed;
        ErrorCompletion removed;
        std::string key;  // calls out are told apart by this, not by when they came
    };

    // Also the mutex that rest() and stopHost() wait with on cv. It is not recursive, so code
    // holding it must not call anything here that locks it again.
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, ServerItem> items;     // guarded by mutex
    std::map<std::string, int64_t> tombstones;   // identifier -> cursor of its deletion
    std::map<std::string, std::string> history;  // content version -> contents
    std::vector<std::shared_ptr<Call>> held;     // guarded by mutex
    // One counter for changes and deletions alike, so a single number tells a change page where to
    // go on.
    int64_t cursor = 1;
    int64_t seen = 0;  // the last cursor a change page reached the host with
    int64_t nextId = 1;
    // Shared by all files, so a content version names one text and history needs no file id.
    int64_t nextVersion = 1;

    // For example "c12"; folders have none. removeItem() knows the provider's own versions by the
    // leading "c".
    static std::string contentVersion(const ServerItem& i) { return i.folder ? "" : "c" + std::to_string(i.version); }
    static bool isRoot(const std::string& id) { return id == kRootContainerItemIdentifier; }

    ItemPtr record(const ServerItem& i) const {
        ItemProperties p;
        p.itemIdentifier = i.id;
        p.parentItemIdentifier = i.parent;
        p.filename = i.name;
        p.contentType = i.folder ? UTType::folder() : UTType::data();
        // These bits add up to 47; the one left out is 16, trashing.
        p.capabilities = ItemCapabilities(1 | 2 | 4 | 8 | 32);
        p.itemVersion = ItemVersion{contentVersion(i), "m" + std::to_string(i.meta)};
        if (!i.folder) p.documentSize = static_cast<int64_t>(i.content.size());
        return ItemTemplate::make(std::move(p));
    }
    // Needed after any change that the host should learn of: servePage() finds items by changedAt
    // alone.
    void touch(ServerItem& i) {
        i.changedAt = ++cursor;
        ++i.meta;
    }
    // Does not move the cursor, so callers follow it with touch(). The old text stays in history,
    // where shown() looks it up by version.
    void setContent(ServerItem& i, std::string content) {
        i.content = std::move(content);
        i.version = nextVersion++;
        history[contentVersion(i)] = i.content;
    }
    ServerItem& add(const std::string& parent, const std::string& name, bool folder, const std::string& content) {
        ServerItem i;
        // The first letter tells folders from files; checkOut() relies on it to spot a folder's
        // deletion.
        i.id = (folder ? "d" : "f") + std::to_string(nextId++);
        i.parent = parent;
        i.name = name;
        i.folder = folder;
        if (!folder) setContent(i, content);
        touch(i);
        // std::move is only a cast here, so i.id is still whole when it serves as the key. The
        // reference returned stays valid when other items are added, because a map does not move
        // its elements.
        return items[i.id] = std::move(i);
    }
    const ServerItem* live(const std::string& id) const {
        auto it = items.find(id);
        return it == items.end() ? nullptr : &it->second;
    }
    bool folderExists(const std::string& id) const {
        if (isRoot(id)) return true;
        const auto* i = live(id);
        return i && i->folder;
    }
    const ServerItem* named(const std::string& parent, const std::string& name) const {
        for (const auto& [id, i] : items)
            if (i.parent == parent && i.name == name) return &i;
        return nullptr;
    }
    // `id` and everything below it.
    std::vector<std::string> subtree(const std::string& id) const {
        // The list grows while it is walked, so it is indexed rather than iterated. Folders come
        // before what they hold.
        std::vector<std::string> out{id};
        for (size_t at = 0; at < out.size(); ++at)
            for (const auto& [child, i] : items)
                if (i.parent == out[at]) out.push_back(child);
        return out;
    }
    // Climbs from folder to the root and also answers true when both are the same item. A missing
    // ancestor ends the climb with false.
    bool inside(const std::string& id, const std::string& folder) const {
        for (std::string at = folder; !isRoot(at);) {
            if (at == id) return true;
            const auto* i = live(at);
            if (!i) return false;
            at = i->parent;
        }
        return false;
    }
    void erase(const std::string& id) {
        // subtree() has returned its own list by now, so erasing does not disturb the walk. Each
        // item gets its own deletion cursor.
        for (const auto& gone : subtree(id)) {
            items.erase(gone);
            tombstones[gone] = ++cursor;
        }
    }
    std::vector<ItemPtr> childrenOf(const std::string& folder) const {
        std::vector<ItemPtr> out;
        for (const auto& [id, i] : items)
            if (i.parent == folder) out.push_back(record(i));
        return out;
    }

    // ---- ReplicatedExtension
    void invalidate() override {}
    std::shared_ptr<Progress> itemForIdentifier(const ItemIdentifier& identifier, ItemCompletion done) override {
        ItemPtr item;
        {
            std::lock_guard lock(mutex);
            if (const auto* i = live(identifier)) item = record(*i);
            // The root is not in items, so a record is made up for it, with itself as its parent.
            if (isRoot(identifier)) {
                ServerItem root;
                root.id = identifier;
                root.parent = identifier;
                root.folder = true;
                item = record(root);
            }
        }
        // Called after the lock is released, so the completion may come back into the provider.
        if (item) done(item, std::nullopt);
        else done(nullptr, noSuchItemError());
        return Progress::make(1);
    }
    // A listing fixed at the moment it is asked for and delivered as one page. It offers no
    // changes and no anchor: change pages reach the replica through servePage() instead.
    class Listing final : public Enumerator {
    public:
        explicit Listing(std::vector<ItemPtr> items) : items_(std::move(items)) {}
        void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page) override {
            observer->didEnumerate(items_);
            observer->finishEnumeratingUpTo(std::nullopt);
        }
        void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor) override {
            observer->finishEnumeratingWithError(serverUnreachableError());
        }
        void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> done) override { done(std::nullopt); }
        void invalidate() override {}

    private:
        std::vector<ItemPtr> items_;
    };
    std::shared_ptr<Enumerator> enumeratorForContainerItemIdentifier(const ItemIdentifier& container) override {
        std::lock_guard lock(mutex);
        if (!folderExists(container)) return nullptr;
        return std::make_shared<Listing>(childrenOf(container));
    }
    std::shared_ptr<Progress> fetchContents(const ItemIdentifier&, std::optional<ItemVersion>,
                                            FetchContentsCompletion done) override {
        // Contents are not served this way; materialize() brings them in from the provider's tree
        // itself.
        done(std::nullopt, nullptr, noSuchItemError());
        return Progress::make(1);
    }
    std::shared_ptr<Progress> createItem(ItemPtr item, ItemFields, std::optional<std::filesystem::path> contents,
                                         CreateItemOptions, ItemChangeCompletion done) override {
        auto call = std::make_shared<Call>();
        call->kind = Call::create;
        // Built before the item is moved into the call. A creation has no identifier yet, so its
        // folder and name tell it apart.
        call->key = "create " + item->parentItemIdentifier() + "/" + item->filename();
        call->item = std::move(item);
        if (contents) call->bytes = readFile(*contents);
        call->changed = std::move(done);
        hold(std::move(call));
        return Progress::make(1);
    }
    std::shared_ptr<Progress> modifyItem(ItemPtr item, ItemVersion base, ItemFields fields,
                                         std::optional<std::filesystem::path> contents, ModifyItemOptions,
                                         ItemChangeCompletion done) override {
        auto call = std::make_shared<Call>();
        call->kind = Call::modify;
        call->identifier = item->itemIdentifier();
        call->key = "modify " + call->identifier;
        call->item = std::move(item);
        call->fields = fields.rawValue();
        call->base = std::move(base);
        // Read while the call is being made, so a later edit of the file does not alter what was
        // sent.
        if (contents) call->bytes = readFile(*contents);
        call->changed = std::move(done);
        hold(std::move(call));
        return Progress::make(1);
    }
    std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, ItemVersion base, DeleteItemOptions,
                                         ErrorCompletion done) override {
        auto call = std::make_shared<Call>();
        call->kind = Call::remove;
        call->identifier = identifier;
        call->key = "delete " + identifier;
        call->base = std::move(base);
        call->removed = std::move(done);
        hold(std::move(call));
        return Progress::make(1);
    }

    // Calls out, in a fixed order.
    std::vector<std::shared_ptr<Call>> out() {
        std::lock_guard lock(mutex);
        auto calls = held;
        // Calls arrive in whatever order the queue's threads make them. Sorting by key lets
        // "answer 1" mean the same call in a replay.
        std::sort(calls.begin(), calls.end(), [](const auto& x, const auto& y) { return x->key < y->key; });
        return calls;
    }
    void take(const std::shared_ptr<Call>& call) {
        std::lock_guard lock(mutex);
        // Removes the call from those held, so rest() no longer counts it. Taking one that is
        // already gone does nothing.
        std::erase(held, call);
    }

    // Carries the call out as `how` says (under mutex); returns the completion to run after.
    // `known`: the items the host shows, which an answer naming another item names.
    std::function<void()> perform(const Call& c, Answer how, int otherIndex, const std::set<std::string>& known = {}) {
        // Set at once for the four failing answers, and then the provider's tree is not touched.
        // With ok and other the tree decides, and may still refuse.
        std::optional<Error> error;
        switch (how) {
        case Answer::away: error = serverUnreachableError(); break;
        case Answer::refused: error = fileWriteNoPermissionError("Not allowed."); break;
        case Answer::taken: error = filenameCollisionError(); break;
        case Answer::gone: error = noSuchItemError(); break;
        default: break;
        }
        if (c.kind == Call::remove) {
            if (!error) error = removeItem(c);
            auto done = c.removed;
            // The caller runs this after releasing the mutex, since a completion goes back into
            // the queue.
            return [done, error] { done(error ? Expected<void>(*error) : Expected<void>()); };
        }
        ItemPtr answer;
        bool fetch = false;
        if (!error) {
            if (c.kind == Call::create) error = createItem(c, how == Answer::other, otherIndex, known, answer);
            else error = modify(c, answer, fetch);
        }
        auto done = c.changed;
        // On an error the item is withheld, even if one was prepared.
        return [done, answer, fetch, error] { done(error ? nullptr : answer, ItemFields(), fetch, error); };
    }

private:
    void hold(std::shared_ptr<Call> call) {
        {
            std::lock_guard lock(mutex);
            held.push_back(std::move(call));
        }
        // Wakes rest(), whose test depends on how many calls are held.
        cv.notify_all();
    }
    std::optional<Error> createItem(const Call& c, bool answerOther, int otherIndex, const std::set<std::string>& known,
                                    ItemPtr& answer) {
        const std::string parent = c.item->parentItemIdentifier();
        const auto type = c.item->contentType();
        const bool folder = type && type->conforms(UTType::folder());
        // Both refusals come before add(), so a refused creation leaves nothing behind.
        if (!folderExists(parent)) return noSuchItemError();
        if (named(parent, c.item->filename())) return filenameCollisionError();
        ServerItem& made = add(parent, c.item->filename(), folder, c.bytes.value_or(""));
        answer = record(made);
        if (!answerOther) return std::nullopt;
        // Made as asked, but answered with the identifier of another item of its kind.
        std::vector<const ServerItem*> others;
        // Only items of the same kind that the host already shows qualify; the one just made does
        // not.
        for (const auto& [id, i] : items)
            if (i.folder == folder && id != made.id && known.count(id)) others.push_back(&i);
        // With no candidate the answer stays the true one.
        if (others.empty()) return std::nullopt;
        // The index wraps round: 3 with two candidates picks the second.
        answer = record(*others[static_cast<size_t>(otherIndex) % others.size()]);
        return std::nullopt;
    }
    std::optional<Error> modify(const Call& c, ItemPtr& answer, bool& fetch) {
        auto it = items.find(c.identifier);
        if (it == items.end()) return noSuchItemError();
        ServerItem& i = it->second;
        // Naming comes before contents, so a conflicted copy made below lands in the new folder
        // and takes the new name.
        if (c.fields & kNaming) {
            const std::string parent = c.item->parentItemIdentifier();
            const std::string name = c.item->filename();
            // A request that names what is already there changes nothing and leaves meta alone.
            if (parent != i.parent || name != i.name) {
                if (!folderExists(parent)) return noSuchItemError();
                if (const auto* holder = named(parent, name); holder && holder->id != i.id) return filenameCollisionError();
                // A folder moved below itself would be cut off from the root, and inside() would
                // no longer end there.
                if (i.folder && inside(i.id, parent)) return filenameCollisionError();
                i.parent = parent;
                i.name = name;
                touch(i);
            }
        }
        if ((c.fields & kContents) && !i.folder) {
            // Say a.txt was edited on c2 and is at c3 here: "a (conflict).txt" gets the edit,
            // a.txt keeps c3, and the version does not move.
            if (c.base.contentVersion != contentVersion(i)) {
                // Changed here since the version the edit was made on: the edit is kept as a copy.
                const auto dot = i.name.rfind('.');
                const std::string copy = dot == std::string::npos ? i.name + " (conflict)"
                                                                  : i.name.substr(0, dot) + " (conflict)" + i.name.substr(dot);
                if (named(i.parent, copy)) return filenameCollisionError();
                add(i.parent, copy, false, c.bytes.value_or(""));
                // The answer names a version whose bytes the host doesn't have, so it is told to
                // fetch them.
                fetch = true;
            } else {
                setContent(i, c.bytes.value_or(""));
                touch(i);
            }
        }
        // Looked up afresh, so the answer shows the item after both parts of the change.
        answer = record(items.at(c.identifier));
        return std::nullopt;
    }
    std::optional<Error> removeItem(const Call& c) {
        const auto* i = live(c.identifier);
        // Deleting what is already gone succeeds.
        if (!i) return std::nullopt;
        // As the provider does: a base that is none of its versions is not sent, and the
        // deletion is not checked at all.
        const bool checked = c.base.contentVersion.rfind('c', 0) == 0;
        // A file deleted on c4 while it is at c5 is kept, so the host can't remove an edit it has
        // not seen.
        if (!i->folder && checked && c.base.contentVersion != contentVersion(*i)) return deletionRejectedError();
        if (i->folder)
            for (const auto& id : subtree(c.identifier))
                if (items.at(id).changedAt > seen && id != c.identifier) return deletionRejectedError();
        erase(c.identifier);
        return std::nullopt;
    }
};

// A file open for writing. The descriptor is a plain number that copies share, so exactly one copy
// may be closed. changed is set once the replica was told that the contents are changing, and
// close() then reports the final size.
struct Writer {
    int64_t localId = 0;
    int fd = -1;
    bool changed = false;
    bool removed = false;     // unlinked by the user while open
    std::string expected;     // what the writer's file holds
    std::string version;      // the version it was opened on
};

// Plays the host's mount, the user and the other clients around a real queue. play() applies one
// step, lets the queue rest and checks. Beside the real parts it keeps its own account of what
// must hold: alive_ lists the edits that may not disappear, seen_ what the user knows of a file,
// and writers_ the files held open.
class Harness {
public:
    explicit Harness(const Options& options) : options_(options) {
        gate_.apply = [this](ReplicaDelta&& delta) { cache_->forget(delta.contentsForgotten); };
        // Goes into the temporary folder, so it disappears with it.
        logToFile((dir_ / "host.log").string());
        // The drive as the host first lists it: a folder and two files.
        {
            std::lock_guard lock(provider_.mutex);
            auto& folder = provider_.add(kRootContainerItemIdentifier, "F", true, "");
            provider_.add(kRootContainerItemIdentifier, "a.txt", false, token('O'));
            provider_.add(folder.id, "b.txt", false, token('O'));
        }
        openHost();
        // The root first: F has no local id until the root was listed.
        listFolder(kRootLocalId);
        if (auto f = replica_->child(kRootLocalId, "F")) listFolder(f->localId);
        // Gives the replica its first anchor. The three items were added at cursors 2, 3 and 4, so
        // the anchor is "4" and later pages start after it.
        servePage();
    }
    ~Harness() {
        stopHost();
        for (auto& w : writers_) ::close(w.fd);
    }

    std::optional<std::string> play(const Step& step) {
        if (auto failed = apply(step)) return failed;
        // The checks read the replica and the calls held, and these stand still only once the
        // queue rests.
        if (!rest()) return std::string("rest: the queue did not come to rest");
        return check();
    }

    // Everything goes out and comes back; then both sides must agree.
    std::optional<std::string> finish() {
        // Closing reports the last writes to the replica, so they can go out below.
        for (auto& w : writers_) close(w);
        writers_.clear();
        if (!rest()) return std::string("rest: the queue did not come to rest");
        // Each round answers one call with ok or, when none is out, serves a page and moves the
        // clock. The limit ends a run in which the queue goes on producing work.
        for (int round = 0; round < 60; ++round) {
            auto calls = provider_.out();
            if (!calls.empty()) {
                answer(calls.front(), Answer::ok, 0);
            } else {
                // Quiet once nothing may go any more (parked, or waiting below a folder that was refused).
                const bool quiet = servePage() && !replica_->nextChange(nowMs(), {}, {});
                // The first two rounds don't end the loop, so time has moved at least once or
                // calls were answered before it counts as settled.
                if (quiet && round > 1) break;
                advance();
            }
            if (!rest()) return std::string("rest: the queue did not come to rest");
            if (auto failed = check()) return failed;
        }
        const auto status = replica_->queueStatus();
        // After the last round nothing may be out or ready to go. Changes that are only parked or
        // blocked pass this test.
        if (!provider_.out().empty() || replica_->nextChange(nowMs(), {}, {}))
            return "finish: changes still pending (" + std::to_string(status.pending) + ")";
        // The trees are compared only when no change is left and no answer contradicted the
        // provider's tree; otherwise a difference is legitimate.
        if (status.pending == 0 && !lied_) return compareTrees();
        return std::nullopt;
    }

    std::string outNow() {
        std::string out;
        // Gives for example " [modify f2 on c3]"; creations carry no base version.
        for (const auto& c : provider_.out())
            out += " [" + c->key + (c->base.contentVersion.empty() ? "" : " on " + c->base.contentVersion) + "]";
        return out;
    }
    std::string describe() {
        std::ostringstream out;
        for (const auto& n : rows()) {
            out << "  local " << n.localId << " " << pathOf(n) << (n.isFolder ? "/" : "") << " id="
                << n.identifier.value_or("-") << " v=" << n.version.contentVersion << " state="
                << static_cast<int>(n.localState);
            if (auto c = replica_->pendingChange(n.localId))
                out << " change(seq " << c->seq << (c->created ? " created" : "") << " fields " << c->fields
                    << (c->parked ? " parked" : "") << " base " << c->base.contentVersion << ")";
            // "?" means that the bytes for the version shown are not in the cache.
            if (!n.isFolder) out << " bytes=" << visibleBytes(n).value_or("?");
            out << "\n";
        }
        if (std::getenv("WENDRA_MODEL_SQL")) {
            sqlite3* db = nullptr;
            // A second, read-only connection, so the query can't alter the replica being examined.
            if (sqlite3_open_v2((dir_ / "replica.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
                const auto print = [](void* to, int n, char** values, char**) {
                    auto& o = *static_cast<std::ostringstream*>(to);
                    o << "  sql";
                    for (int i = 0; i < n; ++i) o << " " << (values[i] ? values[i] : "NULL");
                    o << "\n";
                    // Anything but 0 would make sqlite3_exec stop after this row.
                    return 0;
                };
                sqlite3_exec(db, std::getenv("WENDRA_MODEL_SQL"), print, &out, nullptr);
            }
            // Also needed after a failed open, which may still hand out a handle.
            sqlite3_close(db);
        }
        std::lock_guard lock(provider_.mutex);
        for (const auto& [id, i] : provider_.items)
            out << "  server " << id << " in " << i.parent << " " << i.name << " c" << i.version << " " << i.content << "\n";
        for (const auto& c : provider_.held) out << "  out: " << c->key << "\n";
        return out.str();
    }

private:
    // ---- the host
    void openHost() {
        // The same folder on each opening, so after a restart the host finds its database and
        // contents again.
        auto r = Replica::open((dir_ / "replica.sqlite").string(), "Drive");
        if (!r.ok()) std::abort();
        replica_ = std::move(*r);
        replica_->useClock(clock_);
        // One GiB, far more than the model's short texts need.
        auto c = ContentCache::open(dir_ / "contents", *replica_, int64_t{1} << 30);
        if (!c.ok()) std::abort();
        cache_ = std::move(*c);
        QueueOptions queue;
        // With a wait of 1 s here and retries of at most 8 s, the 10 s that advance() jumps cover
        // either.
        queue.quietPeriod = std::chrono::milliseconds(1000);
        queue.firstRetry = std::chrono::milliseconds(1000);
        queue.maxRetry = std::chrono::milliseconds(8000);
        // As many out at once however quickly the answers come (they take no time here).
        queue.maxInFlight = options_.maxInFlight;
        queue.nearInFlight = options_.maxInFlight;
        queue_ = ChangeQueue::create("model", provider_, replica_, cache_, gate_, QueuePaths{dir_ / "refused", dir_ / "status.json"},
                                     queue, clock_);
        queue_->start();
    }
    void stopHost() {
        // Makes a second call harmless.
        if (!queue_) return;
        // Calls out are abandoned once the stop has waited long enough by the queue's clock.
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            queue_->stop();
            stopped = true;
        });
        // stop() waits by the model clock, which nothing else moves now; without this loop it
        // would not return. The short wait on cv only sets the pace.
        while (!stopped) {
            clock_->ms += 1000;
            std::unique_lock lock(provider_.mutex);
            provider_.cv.wait_for(lock, std::chrono::milliseconds(5));
        }
        stopper.join();
        // The queue goes first because it uses the other two, and the cache before the replica it
        // was opened on.
        queue_.reset();
        cache_.reset();
        replica_.reset();
    }
    // Waits until the queue does nothing more by itself.
    bool rest() {
        const auto deadline = std::chrono::steady_clock::now() + kRestWithin;
        std::unique_lock lock(provider_.mutex);
        // The count is read under the mutex, which wait_for() releases so that the queue can hand
        // in new calls. The test is repeated every millisecond because the queue may fall still
        // without any notification.
        while (!queue_->still(provider_.held.size())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            provider_.cv.wait_for(lock, std::chrono::milliseconds(1));
        }
        return true;
    }
    void advance() {
        // Longer than the quiet period and the longest retry, so a change waiting for either is
        // due after one jump.
        clock_->ms += 10000;
        queue_->wake();
    }
    int64_t nowNs() const { return nanosecondsSinceEpoch(clock_->wallNow()); }
    int64_t nowMs() const { return millisecondsSinceEpoch(clock_->wallNow()); }
    // The replica reports whose contents it gave up; their cached files go here.
    void applyDelta(ReplicaDelta&& delta) { cache_->forget(delta.contentsForgotten); }
    void localChange(ReplicaDelta&& delta) {
        applyDelta(std::move(delta));
        // Tells the queue to look for work after a change made outside it.
        queue_->wake();
    }

    std::string token(char who) {
        const std::string t = std::string("<") + who + std::to_string(++tokens_) + ">";
        // From here on checkEdits() expects the token somewhere, until destroy() takes it out. A
        // caller whose write fails has to remove it again.
        alive_.insert(t);
        return t;
    }
    // To be called with what the user or another client knowingly discards, and nothing beyond
    // that; too much here would hide a lost edit.
    void destroy(const std::string& bytes) {
        for (const auto& t : tokensOf(bytes)) alive_.erase(t);
    }

    // ---- what the mount shows
    std::vector<Node> rows() {
        std::vector<Node> out;
        // An item is taken once only, so the walk ends even if the replica's tree had a loop.
        std::set<int64_t> visited{kRootLocalId};
        std::vector<int64_t> folders{kRootLocalId};
        for (size_t at = 0; at < folders.size(); ++at)
            for (auto& child : replica_->children(folders[at])) {
                if (!visited.insert(child.localId).second) continue;
                // Before the move below, which leaves child without its contents.
                if (child.isFolder) folders.push_back(child.localId);
                out.push_back(std::move(child));
            }
        return out;
    }
    std::vector<Node> files() {
        auto all = rows();
        std::erase_if(all, [](const Node& n) { return n.isFolder; });
        return all;
    }
    std::vector<Node> folders() {
        std::vector<Node> out;
        // The root comes first, so index 0 in a step means the top of the drive.
        if (auto root = replica_->node(kRootLocalId)) out.push_back(*root);
        for (auto& n : rows())
            if (n.isFolder) out.push_back(std::move(n));
        return out;
    }
    template <class T>
    static std::optional<T> nth(const std::vector<T>& v, int n) {
        if (v.empty()) return std::nullopt;
        // The remainder makes a number fit whatever the list holds: 5 picks the third of three. So
        // steps still name something after shrink() has removed others before them.
        return v[static_cast<size_t>(n) % v.size()];
    }
    std::string pathOf(const Node& n) { return replica_->path(n.localId).value_or("?" + std::to_string(n.localId)); }
    // The bytes the mount shows for a file, when they are here.
    std::optional<std::string> visibleBytes(const Node& n) {
        const auto record = replica_->content(n.localId);
        // Cached bytes of another version are not what the mount shows, so they count as absent.
        if (!record || record->contentVersion != n.version.contentVersion) return std::nullopt;
        return readFile(cache_->pathOf(n.localId));
    }
    // What the user knows a file holds: what they last read or wrote of it, else what the
    // version shown is.
    std::string shown(const Node& n) {
        // Must not be called with the provider's mutex held, because the last resort below locks
        // it.
        if (auto it = seen_.find(n.localId); it != seen_.end()) return it->second;
        if (auto bytes = visibleBytes(n)) return *bytes;
        std::lock_guard lock(provider_.mutex);
        auto it = provider_.history.find(n.version.contentVersion);
        return it == provider_.history.end() ? std::string() : it->second;
    }

    // The contents opened, as DomainSync::openContents: fetched when not here at the version
    // shown (the provider answers with what it has now). -errno or a descriptor to release.
    int materialize(const Node& lookedUp, std::string& bytes) {
        Node node = lookedUp;
        // On success the caller has to close the descriptor and call cache_->release().
        auto fd = cache_->openMaterialized(node.localId, node.version.contentVersion);
        if (!fd) {
            // Without an identifier the provider doesn't know the file, so there is nothing to
            // fetch.
            if (!node.identifier) return -ENOENT;
            ItemPtr item;
            std::string content;
            {
                // Record and contents are taken under one lock, so the version belongs to the
                // bytes.
                std::lock_guard lock(provider_.mutex);
                const auto* i = provider_.live(*node.identifier);
                if (!i) return -ENOENT;
                item = provider_.record(*i);
                content = i->content;
            }
            const auto download = dir_ / "download";
            if (!writeFile(download, content)) return -EIO;
            // The replica learns the version before the cache adopts the bytes under it.
            auto delta = replica_->applyChanges({item}, {}, std::nullopt, true);
            if (!delta) return -EIO;
            applyDelta(std::move(*delta));
            if (!cache_->adopt(node.localId, item->itemVersion().contentVersion, download)) return -EIO;
            // Read again because applying the record may have changed the version shown, or
            // removed the node.
            const auto now = replica_->node(node.localId);
            if (!now) return -ENOENT;
            fd = cache_->openMaterialized(node.localId, now->version.contentVersion);
            if (!fd) return -EIO;
        }
        bytes = readFd(*fd);
        // Reading is how the user gets to know the contents, including edits by others; discarding
        // the file later destroys those too.
        seen_[node.localId] = bytes;
        return *fd;
    }
    void endWriting(int64_t localId) {
        if (!queue_->endWriting(localId)) return;
        const auto released = replica_->releaseHold(localId);
        if (!released || !*released) return;
        // Opened for writing, nothing written: the provider's record, held back meanwhile.
        const auto node = replica_->node(localId);
        if (!node || !node->identifier) return;
        ItemPtr item;
        {
            std::lock_guard lock(provider_.mutex);
            if (const auto* i = provider_.live(*node->identifier)) item = provider_.record(*i);
        }
        auto delta = item ? replica_->applyChanges({item}, {}, std::nullopt)
                          : replica_->applyChanges({}, {*node->identifier}, std::nullopt);
        if (delta) applyDelta(std::move(*delta));
    }
    int contentsChanging(int64_t localId) {
        // The second time is when the change may go: with the clock at 5000 ms, one quiet period
        // later at 6000.
        return replica_->contentsChanging(localId, nowNs(), nowMs() + queue_->quietPeriod().count()).error;
    }
    // As DomainSync::openForWriting.
    bool openWriter(const Node& node, bool truncate, Writer& w) {
        // Announced before anything else, so every failure below has to take it back through
        // endWriting().
        const bool beingSent = queue_->beginWriting(node.localId);
        w.localId = node.localId;
        if (!replica_->holdForWriting(node.localId)) {
            endWriting(node.localId);
            return false;
        }
        if (truncate) {
            // Reported before the file is emptied, so the replica does not go on showing the old
            // version over an empty file.
            if (contentsChanging(node.localId)) {
                endWriting(node.localId);
                return false;
            }
            w.fd = cache_->openWritable(node.localId, true, beingSent);
            w.changed = true;
            // Other writers of the same file now expect it to be empty as well.
            wrote(node.localId, "");
        } else {
            const int read = materialize(node, w.expected);
            if (read < 0) {
                endWriting(node.localId);
                return false;
            }
            // The reading descriptor is handed over here, in exchange for one that can write.
            w.fd = cache_->reopenWritable(node.localId, read, beingSent);
        }
        if (w.fd < 0) {
            endWriting(node.localId);
            return false;
        }
        // materialize() may have brought a newer version than the node passed in.
        if (auto now = replica_->node(node.localId)) w.version = now->version.contentVersion;
        return true;
    }
    void append(Writer& w) {
        // Only the first write reports the change; later ones through the same writer are covered
        // by it.
        if (!w.changed) {
            const int err = contentsChanging(w.localId);
            // ENOENT is let through: a file removed while open can still be written by whoever
            // holds it.
            if (err && err != ENOENT) return;
            w.changed = true;
        }
        const bool counted = !w.removed && replica_->node(w.localId).has_value();
        const std::string t = token('L');
        if (!counted) alive_.erase(t);  // written into a file removed meanwhile
        struct stat st {};
        // Written at the file's present end, since another writer may have made it longer.
        if (::fstat(w.fd, &st) != 0 || ::pwrite(w.fd, t.data(), t.size(), st.st_size) != static_cast<ssize_t>(t.size())) {
            alive_.erase(t);
            return;
        }
        w.expected += t;
        if (auto now = replica_->node(w.localId)) w.version = now->version.contentVersion;
        wrote(w.localId, w.expected);
    }
    // The user's own write: every writer of the file sees it.
    void wrote(int64_t localId, const std::string& bytes) {
        // With two writers open on one file, a token from one must appear in what the other
        // expects, or checkWriters() would report a difference.
        for (auto& other : writers_)
            if (other.localId == localId && !other.removed) other.expected = bytes;
        seen_[localId] = bytes;
    }
    void close(Writer& w) {
        if (w.changed) {
            struct stat st {};
            // Size and time are taken while the descriptor is still open, and recorded before the
            // queue is told that writing ended.
            if (::fstat(w.fd, &st) == 0)
                (void)replica_->contentsWritten(w.localId, st.st_size, nanosecondsOf(st.st_mtim),
                                                queue_->readyAfterWriteMs(w.localId));
        }
        ::close(w.fd);
        cache_->release(w.localId);
        // After the contents were recorded: ending the writing may release the hold and apply the
        // provider's record.
        endWriting(w.localId);
        queue_->wake();
    }
    Writer* writerOf(int64_t localId) {
        for (auto& w : writers_)
            if (w.localId == localId && !w.removed) return &w;
        return nullptr;
    }
    // A new file with one write, as open(O_CREAT) in the mount.
    void createFile(const Node& folder, const std::string& name) {
        ReplicaDelta delta;
        // The largest possible time stands where mkdir passes the present, so the file is not due
        // until close() records a real one.
        auto made = replica_->createLocal(folder.localId, name, false, nowNs(), std::numeric_limits<int64_t>::max(), delta);
        if (made.error || !made.node) return;
        Writer w;
        w.localId = made.node->localId;
        w.fd = cache_->openWritable(w.localId, true);
        if (w.fd < 0) return;
        queue_->beginWriting(w.localId);
        w.changed = true;
        w.version = made.node->version.contentVersion;
        append(w);
        close(w);
        localChange(std::move(delta));
    }
    // The user removes or replaces `n`: what they know of it goes, and so does what its open
    // writers write from now on.
    void replacing(const Node& n) {
        // Only tokens the user knew of are given up. An edit by someone else that was not yet seen
        // here stays in alive_ and must survive the removal.
        if (!n.isFolder) destroy(shown(n));
        for (auto& w : writers_)
            if (w.localId == n.localId) {
                w.removed = true;
                destroy(w.expected);
            }
    }
    void userRemoves(const Node& n) {
        // Before removeLocal(), because shown() may need the cached bytes.
        replacing(n);
        ReplicaDelta delta;
        auto removed = replica_->removeLocal(n.localId, delta);
        if (removed.error) return;
        // Lets checkOut() get from the identifier in a deletion call back to the queued change.
        if (n.identifier) removedIds_[*n.identifier] = n.localId;
        seen_.erase(n.localId);
        localChange(std::move(delta));
    }

    // ---- the provider's side
    void listFolder(int64_t folderId) {
        const auto folder = replica_->node(folderId);
        if (!folder || !folder->isFolder) return;
        // A folder without an identifier gives an empty string and is not listed, since the
        // provider doesn't have it yet.
        const std::string id = folderId == kRootLocalId ? std::string(kRootContainerItemIdentifier) : folder->identifier.value_or("");
        std::vector<ItemPtr> items;
        {
            std::lock_guard lock(provider_.mutex);
            if (id.empty() || !provider_.folderExists(id)) return;
            // Collected under the lock and stored after it, so the replica is not called with the
            // provider's mutex held.
            items = provider_.childrenOf(id);
        }
        // As the host stores a listing: one batch, then what it did not see is forgotten.
        const int64_t listing = replica_->beginListing();
        auto stored = replica_->storeListingBatch(folderId, listing, items);
        if (stored) applyDelta(std::move(*stored));
        // If the batch failed, its error is passed on, and either failure ends in dropListing().
        auto finished = stored ? replica_->finishListing(folderId, listing, nowMs() / 1000) : Expected<ReplicaDelta>(stored.error());
        if (finished) applyDelta(std::move(*finished));
        else (void)replica_->dropListing(listing);
    }
    // A change page with everything since the replica's anchor; false when it held anything.
    bool servePage() {
        std::vector<ItemPtr> updated;
        std::vector<ItemIdentifier> deleted;
        std::string anchor;
        {
            std::lock_guard lock(provider_.mutex);
            const auto since = replica_->anchor();
            // The anchor is the cursor as text: "4" selects items changed and deleted at 5 or
            // later, and no anchor selects everything.
            const int64_t from = since ? std::stoll(*since) : 0;
            std::vector<const ScriptedProvider::ServerItem*> changed;
            for (const auto& [id, i] : provider_.items)
                if (i.changedAt > from) changed.push_back(&i);
            // In the order the changes happened, not in the order of identifiers.
            std::sort(changed.begin(), changed.end(), [](auto* x, auto* y) { return x->changedAt < y->changedAt; });
            for (const auto* i : changed) updated.push_back(provider_.record(*i));
            for (const auto& [id, at] : provider_.tombstones)
                if (at > from) deleted.push_back(id);
            anchor = std::to_string(provider_.cursor);
            // removeItem() measures against this: what is in this page counts as known to the
            // host.
            provider_.seen = provider_.cursor;
        }
        auto delta = replica_->applyChanges(updated, deleted, anchor);
        if (delta) applyDelta(std::move(*delta));
        // A page that arrived shows the provider is back, which matters after an answer of "away".
        queue_->providerReachable();
        return updated.empty() && deleted.empty();
    }
    void answer(const std::shared_ptr<ScriptedProvider::Call>& call, Answer how, int otherIndex) {
        // Taken before it is answered, so the completion finds the call no longer held.
        provider_.take(call);
        std::set<std::string> known;
        for (const auto& n : rows())
            if (n.identifier) known.insert(*n.identifier);
        std::function<void()> done;
        {
            std::lock_guard lock(provider_.mutex);
            // Answers the provider's side disagrees with: the trees need not meet in the end (an
            // item said to be gone is forgotten here until a re-import).
            if ((how == Answer::other && call->kind == ScriptedProvider::Call::create) || how == Answer::gone) lied_ = true;
            done = provider_.perform(*call, how, otherIndex, known);
        }
        // Outside the lock, because the queue may call the provider again from here.
        done();
    }
    // The pointers lead into provider_.items, so the caller holds the mutex while using them and
    // must not use one after erasing its item.
    std::vector<const ScriptedProvider::ServerItem*> serverItems() {
        std::vector<const ScriptedProvider::ServerItem*> out;
        for (const auto& [id, i] : provider_.items) out.push_back(&i);
        return out;
    }

    // A step with nothing to act on does nothing and still counts as played, so any list of steps
    // can be run. Whether something went wrong is left to check().
    std::optional<std::string> apply(const Step& s) {
        switch (s.op) {
        case Op::create: {
            const auto folder = nth(folders(), s.a);
            if (!folder) return std::nullopt;
            const std::string name = kFileNames[s.b % 3];
            const auto existing = replica_->child(folder->localId, name);
            if (!existing) {
                createFile(*folder, name);
                return std::nullopt;
            }
            if (existing->isFolder) return std::nullopt;
            // Overwriting discards what the user saw. This has to come before openWriter(), which
            // sets the known contents to empty.
            destroy(shown(*existing));
            Writer w;
            if (!openWriter(*existing, true, w)) return std::nullopt;
            append(w);
            close(w);
            return std::nullopt;
        }
        case Op::mkdir: {
            const auto folder = nth(folders(), s.a);
            if (!folder) return std::nullopt;
            ReplicaDelta delta;
            auto made = replica_->createLocal(folder->localId, kFolderNames[s.b % 2], true, nowNs(), nowMs(), delta);
            if (!made.error) localChange(std::move(delta));
            return std::nullopt;
        }
        case Op::open: {
            const auto file = nth(files(), s.a);
            // At most two files are held open at a time; further steps of this kind do nothing.
            if (!file || writers_.size() >= 2) return std::nullopt;
            Writer w;
            if (openWriter(*file, false, w)) writers_.push_back(std::move(w));
            return std::nullopt;
        }
        case Op::write: {
            const auto file = nth(files(), s.a);
            if (!file) return std::nullopt;
            // A file already open is written through its writer and stays open; otherwise it is
            // opened, written and closed in one step.
            if (auto* w = writerOf(file->localId)) {
                append(*w);
                return std::nullopt;
            }
            Writer w;
            if (!openWriter(*file, false, w)) return std::nullopt;
            append(w);
            close(w);
            return std::nullopt;
        }
        case Op::close: {
            if (writers_.empty()) return std::nullopt;
            const size_t at = static_cast<size_t>(s.a) % writers_.size();
            Writer w = writers_[at];
            // Removed from the list first, so no closed descriptor stays in writers_.
            writers_.erase(writers_.begin() + static_cast<ptrdiff_t>(at));
            close(w);
            return std::nullopt;
        }
        case Op::read: {
            const auto file = nth(files(), s.a);
            if (!file) return std::nullopt;
            std::string bytes;
            const int fd = materialize(*file, bytes);
            if (fd >= 0) {
                ::close(fd);
                cache_->release(file->localId);
            }
            return std::nullopt;
        }
        case Op::saveOver: {
            const auto file = nth(files(), s.a);
            if (!file) return std::nullopt;
            const Node target = *file;
            // Renamed over the file while still open, so that the queue never meets the new file
            // halfway (a new file renamed over another once closed is a rename step).
            ReplicaDelta delta;
            // tokens_ grows with each append, so the temporary name is new each time.
            auto made = replica_->createLocal(target.parentId, ".save" + std::to_string(tokens_), false, nowNs(),
                                              std::numeric_limits<int64_t>::max(), delta);
            if (made.error || !made.node) return std::nullopt;
            Writer w;
            w.localId = made.node->localId;
            w.fd = cache_->openWritable(w.localId, true);
            if (w.fd < 0) return std::nullopt;
            queue_->beginWriting(w.localId);
            w.changed = true;
            append(w);
            // Before the rename, while the replaced file's bytes can still be read.
            replacing(target);
            (void)replica_->renameLocal(w.localId, target.parentId, target.displayName, false, delta);
            close(w);
            localChange(std::move(delta));
            return std::nullopt;
        }
        case Op::rename:
        case Op::move: {
            const auto all = rows();
            const auto item = nth(all, s.a);
            if (!item) return std::nullopt;
            int64_t into = item->parentId;
            std::string name = item->displayName;
            if (s.op == Op::rename) {
                name = item->isFolder ? kFolderNames[s.b % 2] : kFileNames[s.b % 3];
            } else {
                const auto folder = nth(folders(), s.b);
                if (!folder) return std::nullopt;
                into = folder->localId;
            }
            // Already there under that name, so there is nothing to do.
            if (into == item->parentId && name == item->displayName) return std::nullopt;
            if (const auto target = replica_->child(into, name)) {
                // Only a file may replace a file.
                if (target->isFolder || item->isFolder) return std::nullopt;
                replacing(*target);
            }
            ReplicaDelta delta;
            auto renamed = replica_->renameLocal(item->localId, into, name, false, delta);
            if (!renamed.error) localChange(std::move(delta));
            return std::nullopt;
        }
        case Op::remove: {
            const auto all = rows();
            const auto item = nth(all, s.a);
            if (!item) return std::nullopt;
            // As rmdir does, a folder that still holds something is left alone.
            if (item->isFolder && !replica_->children(item->localId).empty()) return std::nullopt;
            userRemoves(*item);
            return std::nullopt;
        }
        case Op::otherEdit:
        case Op::otherRename:
        case Op::otherMove:
        case Op::otherDelete: {
            // Held for the whole step. Nothing below may call shown(), answer() or servePage(),
            // which lock it too.
            std::lock_guard lock(provider_.mutex);
            auto all = serverItems();
            if (s.op == Op::otherEdit) std::erase_if(all, [](auto* i) { return i->folder; });
            const auto picked = nth(all, s.a);
            if (!picked) return std::nullopt;
            auto& i = provider_.items.at((*picked)->id);
            if (s.op == Op::otherEdit) {
                provider_.setContent(i, i.content + token('O'));
                provider_.touch(i);
            } else if (s.op == Op::otherRename) {
                const std::string name = i.folder ? kFolderNames[s.b % 2] : kFileNames[s.b % 3];
                // The provider keeps names unique within a folder, for its other clients as well.
                if (provider_.named(i.parent, name)) return std::nullopt;
                i.name = name;
                provider_.touch(i);
            } else if (s.op == Op::otherMove) {
                std::vector<std::string> into{kRootContainerItemIdentifier};
                for (auto* f : all)
                    if (f->folder) into.push_back(f->id);
                const std::string parent = into[static_cast<size_t>(s.b) % into.size()];
                // Moves to the same folder, into the folder itself or below it, and onto a taken
                // name are skipped.
                if (parent == i.parent || provider_.inside(i.id, parent) || provider_.named(parent, i.name)) return std::nullopt;
                i.parent = parent;
                provider_.touch(i);
            } else {
                // Someone else saw what they deleted.
                for (const auto& id : provider_.subtree(i.id)) destroy(provider_.items.at(id).content);
                provider_.erase(i.id);
            }
            return std::nullopt;
        }
        case Op::page:
            // The feed and the changes take turns.
            if (provider_.out().empty()) servePage();
            return std::nullopt;
        case Op::list: {
            const auto folder = nth(folders(), s.a);
            if (folder) listFolder(folder->localId);
            return std::nullopt;
        }
        case Op::answer: {
            const auto calls = provider_.out();
            const auto call = nth(calls, s.a);
            if (!call) return std::nullopt;
            // 0 to 5 are the answers themselves; higher numbers are "other" with an index, so 8
            // means other with index 3. Below 5 the index is negative, but it is not used.
            const int how = std::clamp(s.b, 0, 5 + 8);
            answer(*call, static_cast<Answer>(std::min(how, 5)), how - 5);
            return std::nullopt;
        }
        case Op::time:
            advance();
            return std::nullopt;
        case Op::restart: {
            // What the provider had done when the host went: the answers never arrive.
            const auto calls = provider_.out();
            for (size_t n = 0; n < calls.size(); ++n) {
                provider_.take(calls[n]);
                // Bit n says whether call n was carried out before the host went: 5 means the
                // first and third were. The returned completion is dropped, so the host has to
                // find out for itself.
                if ((s.a >> n) & 1) {
                    std::lock_guard lock(provider_.mutex);
                    (void)provider_.perform(*calls[n], Answer::ok, 0);
                }
            }
            // Writers die with the host; what they wrote is in the cached files.
            for (auto& w : writers_) ::close(w.fd);
            writers_.clear();
            // Stopped and opened on the same folder, with the provider's tree left as it is.
            stopHost();
            openHost();
            return std::nullopt;
        }
        }
        return std::nullopt;
    }

    // ---- the invariants
    std::optional<std::string> check() {
        // The first failure wins. The text before its colon names the check, and shrink() uses it
        // to tell failures apart, so a new message needs such a prefix.
        if (auto f = checkTree()) return f;
        if (auto f = checkOut()) return f;
        if (auto f = checkWriters()) return f;
        return checkEdits();
    }
    std::optional<std::string> checkTree() {
        for (const auto& n : rows()) {
            int64_t at = n.parentId;
            for (int depth = 0; at != kRootLocalId; ++depth) {
                // The depth limit catches a loop further up that does not pass through this item.
                if (at == n.localId || depth > 64) return "tree: " + pathOf(n) + " is inside itself";
                const auto up = replica_->node(at);
                if (!up) return "tree: the folder of " + pathOf(n) + " is missing";
                if (!up->isFolder) return "tree: " + pathOf(n) + " is inside a file";
                at = up->parentId;
            }
        }
        return std::nullopt;
    }
    std::optional<std::string> checkOut() {
        const auto calls = provider_.out();
        size_t creations = 0, renames = 0, deletions = 0;
        bool folderDeletion = false;
        std::set<std::string> items;
        for (const auto& c : calls) {
            if (c->kind == ScriptedProvider::Call::create) ++creations;
            if (c->kind == ScriptedProvider::Call::modify && (c->fields & kNaming)) ++renames;
            if (c->kind == ScriptedProvider::Call::remove) {
                ++deletions;
                folderDeletion = folderDeletion || c->identifier.rfind('d', 0) == 0;
            }
            // Creations have no identifier yet and are left out of this test.
            if (!c->identifier.empty() && !items.insert(c->identifier).second) return "out: two changes of " + c->identifier + " at once";
        }
        if (folderDeletion && calls.size() > 1) return std::string("out: a folder's deletion went beside other changes");
        // One creation beside one rename is allowed; a deletion goes with neither.
        if (deletions && (creations || renames)) return std::string("out: a deletion went beside a change naming an item");
        // (A creation may be out when a rename or move goes, not the other way round.)
        if (renames > 1) return std::string("out: an item was named while a rename or move was out");
        // A deletion never overtakes a move queued before it.
        for (const auto& c : calls) {
            if (c->kind != ScriptedProvider::Call::remove) continue;
            const auto removed = removedIds_.find(c->identifier);
            // Only deletions made by the user here have a place in the queue to compare.
            if (removed == removedIds_.end()) continue;
            const auto deletion = replica_->pendingChange(removed->second);
            if (!deletion || !deletion->deleted) continue;
            for (const auto& n : rows()) {
                const auto change = replica_->pendingChange(n.localId);
                // Looks for a move still waiting though it was queued first: a move with seq 3 not
                // yet out while a deletion with seq 5 is out fails. Creations, deletions, parked
                // changes, plain renames and items with a call already out don't count.
                if (!change || change->created || change->deleted || change->parked || !(change->fields & 4) ||
                    change->seq > deletion->seq || (n.identifier && items.count(*n.identifier)))
                    continue;
                const auto folder = replica_->node(n.parentId);
                if (folder && !folder->identifier) continue;  // waits for its folder, which may never be made
                return "order: the deletion of " + c->identifier + " went before the move of " + pathOf(n) + " queued earlier";
            }
        }
        return std::nullopt;
    }
    std::optional<std::string> checkWriters() {
        for (const auto& w : writers_) {
            if (w.removed) continue;
            const auto node = replica_->node(w.localId);
            if (!node) return "writer: the file open for writing (" + std::to_string(w.localId) + ") is gone";
            const std::string bytes = readFile(cache_->pathOf(w.localId));
            // Compares the file in the cache with what the writer believes it wrote, so neither a
            // download nor a provider's change may replace it while it is open.
            if (bytes != w.expected) return "writer: " + pathOf(*node) + " holds " + bytes + ", its writer wrote " + w.expected;
        }
        return std::nullopt;
    }
    std::optional<std::string> checkEdits() {
        // An edit may be in any of four places: on the provider, in a file shown here, with an
        // open writer, or in the folder of refused changes.
        std::string everywhere;
        {
            std::lock_guard lock(provider_.mutex);
            for (const auto& [id, i] : provider_.items) everywhere += i.content;
        }
        for (const auto& n : files()) everywhere += visibleBytes(n).value_or("");
        for (const auto& w : writers_)
            if (!w.removed) everywhere += w.expected;
        std::error_code ec;
        // With an error code a missing folder ends the loop instead of throwing.
        for (auto it = fs::recursive_directory_iterator(dir_ / "refused", ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file()) everywhere += readFile(it->path());
        for (const auto& t : alive_)
            if (everywhere.find(t) == std::string::npos) return "edit: " + t + " is lost";
        return std::nullopt;
    }
    std::optional<std::string> compareTrees() {
        std::map<std::string, std::string> local, remote;
        for (const auto& n : rows()) {
            // Marks a folder; file contents are tokens or nothing, so they can't look like it.
            std::string bytes = "/";
            if (!n.isFolder) {
                std::string read;
                // Fetches what is not here yet, as opening the file would. It locks the provider's
                // mutex, so the local side is collected before the lock below.
                const int fd = materialize(n, read);
                if (fd >= 0) {
                    ::close(fd);
                    cache_->release(n.localId);
                }
                bytes = read;
            }
            local[pathOf(n)] = bytes;
        }
        std::lock_guard lock(provider_.mutex);
        for (const auto& [id, i] : provider_.items) {
            std::string path = i.name;
            for (std::string at = i.parent; !ScriptedProvider::isRoot(at);) {
                const auto* up = provider_.live(at);
                if (!up) break;
                path = up->name + "/" + path;
                at = up->parent;
            }
            remote[path] = i.folder ? "/" : i.content;
        }
        // Checked in both directions: first that everything on the provider is here with the same
        // contents, then that nothing more is here.
        for (const auto& [path, bytes] : remote)
            if (!local.count(path) || local[path] != bytes)
                return "converge: " + path + " is " + (local.count(path) ? local[path] : "missing") + " here, " + bytes +
                       " on the provider";
        for (const auto& [path, bytes] : local)
            if (!remote.count(path)) return "converge: " + path + " is only here";
        return std::nullopt;
    }

    const Options options_;
    // Declared before dir_, which is initialised from its path.
    wendra::test::TempDir temp_{"fp-model"};
    const fs::path dir_{temp_.path()};
    std::shared_ptr<ModelClock> clock_ = std::make_shared<ModelClock>();
    ScriptedProvider provider_;
    ModelGate gate_;
    std::shared_ptr<Replica> replica_;
    std::shared_ptr<ContentCache> cache_;
    std::shared_ptr<ChangeQueue> queue_;

    std::vector<Writer> writers_;
    std::map<int64_t, std::string> seen_;  // what the user last read or wrote of a file
    std::set<std::string> alive_;          // edits nobody destroyed knowingly
    std::map<std::string, int64_t> removedIds_;  // removed here: identifier -> local id
    // Counts the edits by both sides, so the number alone already makes a token unique.
    int tokens_ = 0;
    // Stays set for the rest of the run and turns off the final comparison of the trees; the other
    // checks go on.
    bool lied_ = false;
};

}  // namespace

// Gives for example "create 0 1; answer 1 other2; page". Arguments that apply() doesn't use are
// left out, so a replay of the text does the same.
std::string format(const std::vector<Step>& steps) {
    std::string out;
    for (const auto& s : steps) {
        if (!out.empty()) out += "; ";
        out += kOpNames[static_cast<int>(s.op)];
        if (s.op == Op::answer) {
            // Values from 5 up are written with their index: 7 becomes "other2", which parse()
            // turns back into 5 + 2.
            out += " " + std::to_string(s.a) + " " + (s.b < 5 ? kAnswerNames[s.b] : "other" + std::to_string(s.b - 5));
        } else if (s.op != Op::page && s.op != Op::time) {
            out += " " + std::to_string(s.a);
            if (s.op == Op::create || s.op == Op::mkdir || s.op == Op::rename || s.op == Op::move ||
                s.op == Op::otherRename || s.op == Op::otherMove)
                out += " " + std::to_string(s.b);
        }
    }
    return out;
}

// The reverse of format(). Empty pieces and unknown ops are skipped and missing arguments count as
// 0, but an argument that isn't a number makes std::stoi throw.
std::vector<Step> parse(const std::string& text) {
    std::vector<Step> steps;
    std::string line;
    std::istringstream lines(text);
    while (std::getline(lines, line, ';')) {
        std::istringstream words(line);
        std::string op, a, b;
        if (!(words >> op)) continue;
        words >> a >> b;
        Step s;
        const auto found = std::find(std::begin(kOpNames), std::end(kOpNames), op);
        if (found == std::end(kOpNames)) continue;
        s.op = static_cast<Op>(found - std::begin(kOpNames));
        s.a = a.empty() ? 0 : std::stoi(a);
        if (s.op == Op::answer) {
            const auto named = std::find(std::begin(kAnswerNames), std::end(kAnswerNames), b);
            // A bare "other" is found in the table and gives 5, the same as "other0". An unknown
            // word counts as "ok".
            s.b = named != std::end(kAnswerNames) ? static_cast<int>(named - std::begin(kAnswerNames))
                  : b.rfind("other", 0) == 0     ? 5 + std::stoi(b.substr(5))
                                                  : 0;
        } else {
            s.b = b.empty() ? 0 : std::stoi(b);
        }
        steps.push_back(s);
    }
    return steps;
}

// The same seed gives the same steps with the same standard library; the distribution's results
// may differ between libraries.
std::vector<Step> generate(uint64_t seed, size_t count) {
    std::mt19937_64 random(seed);
    const auto pick = [&](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(random)); };
    // Weights per op, in Op order.
    static const int weights[kOps] = {8, 3, 4, 8, 4, 4, 3, 4, 4, 5, 4, 2, 2, 2, 8, 2, 26, 4, 1};
    int total = 0;
    for (int w : weights) total += w;
    std::vector<Step> steps;
    for (size_t n = 0; n < count; ++n) {
        // Walks through the weights, which add up to 98: a roll of 12 loses 8 for create and 3 for
        // mkdir, and the 1 left falls within open. An answer comes up 26 times in 98.
        int roll = pick(total), op = 0;
        while (roll >= weights[op]) roll -= weights[op++];
        Step s;
        s.op = static_cast<Op>(op);
        s.a = pick(8);
        s.b = pick(8);
        if (s.op == Op::answer) {
            const int r = pick(100);
            s.a = pick(4);
            // Of a hundred answers about 55 are ok, 15 away, 6 each refused, taken and gone, and
            // 12 name another item, with an index from 0 to 3.
            s.b = r < 55 ? 0 : r < 70 ? 1 : r < 76 ? 2 : r < 82 ? 3 : r < 88 ? 4 : 5 + pick(4);
        }
        // A mask for the first four calls out, any combination of them.
        if (s.op == Op::restart) s.a = pick(16);
        steps.push_back(s);
    }
    return steps;
}

// Starts from a fresh Harness with its own folder, so runs don't influence each other. The
// failure's step is the index of the one played last, or the number of steps when finish() failed.
std::optional<Failure> run(const std::vector<Step>& steps, const Options& options) {
    Harness harness(options);
    for (size_t n = 0; n < steps.size(); ++n) {
        auto failed = harness.play(steps[n]);
        // Written before the failure is looked at, so the trace includes the failing step.
        if (options.trace) *options.trace += std::to_string(n) + ": " + format({steps[n]}) + harness.outNow() + "\n";
        if (options.trace && std::getenv("WENDRA_MODEL_VERBOSE")) *options.trace += harness.describe();
        if (failed) {
            if (options.trace) *options.trace += harness.describe();
            return Failure{n, *failed};
        }
    }
    if (auto failed = harness.finish()) {
        if (options.trace) *options.trace += "finish\n" + harness.describe();
        return Failure{steps.size(), *failed};
    }
    return std::nullopt;
}

// Removes steps and lowers arguments as long as the same check still fails, playing the whole list
// anew for each attempt. On return failure describes the list returned.
std::vector<Step> shrink(std::vector<Step> steps, const Options& options, Failure& failure) {
    // The same check must fail, not any other.
    const std::string kind = failure.what.substr(0, failure.what.find(':'));
    Options quiet = options;
    // The attempts must not write into the caller's trace.
    quiet.trace = nullptr;
    const auto fails = [&](const std::vector<Step>& candidate) -> std::optional<Failure> {
        auto f = run(candidate, quiet);
        if (f && f->what.substr(0, f->what.find(':')) == kind) return f;
        return std::nullopt;
    };
    // Steps after the failing one were not played. When finish() failed, step equals the size and
    // all are kept.
    if (failure.step < steps.size()) steps.resize(failure.step + 1);
    // With 40 steps the pieces are 20, 10, 5, 2 and 1 long. Single steps are tried again until a
    // whole pass removes none, since one removal can make another possible.
    for (size_t chunk = std::max<size_t>(1, steps.size() / 2);; chunk = std::max<size_t>(1, chunk / 2)) {
        bool removed = false;
        for (size_t at = 0; at < steps.size();) {
            std::vector<Step> candidate = steps;
            candidate.erase(candidate.begin() + static_cast<ptrdiff_t>(at),
                            candidate.begin() + static_cast<ptrdiff_t>(std::min(steps.size(), at + chunk)));
            if (auto f = fails(candidate)) {
                // The shorter list may fail sooner, and what follows is then dropped too.
                if (f->step < candidate.size()) candidate.resize(f->step + 1);
                steps = std::move(candidate);
                failure = *f;
                removed = true;
            } else {
                // Only after a failed attempt; after a removal the next steps have moved up to
                // this position.
                at += chunk;
            }
        }
        if (chunk == 1 && !removed) break;
    }
    for (auto& s : steps)
        for (int* arg : {&s.a, &s.b})
            while (*arg > 0) {
                // Lowered one at a time and put back at the first value that no longer fails, so a
                // smaller one beyond that is not tried.
                const int was = *arg;
                *arg = was - 1;
                if (auto f = fails(steps)) {
                    failure = *f;
                } else {
                    *arg = was;
                    break;
                }
            }
    return steps;
}

}  // namespace fp::host::model
