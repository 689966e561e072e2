// The writes' reliability figure: 500 random creates, renames, moves, edits and deletes through
// the plug-in against the reference server, with a fault (503, a dropped connection, a stale
// refusal) armed on an endpoint the operation reaches for 10% of them and edits made elsewhere
// now and then. What the system asks to be retried (-1004, and a rejected deletion) is retried
// after reading the change feed. Every call must answer exactly once with a complete progress,
// and at the end every local edit is on the server under its name or as a conflicted copy.
// Prints operations, faults injected, retries, conflicts kept and edits verified.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "tests/provider/WriteReferenceSupport.h"

namespace wendra::test {
namespace {

using nlohmann::json;

// Keeps a model of what the drive should hold, applies random operations through the plug-in and
// compares the model with the server at the end. nodes holds the live files and folders, kept the
// local edits that ended as copies beside a file changed elsewhere. The operation helpers send
// their request through retried and update the model once it has succeeded. The change feed is
// read just between attempts, so the plug-in's view may lag until a refusal makes it catch up. A
// fatal failure in a helper ends the run before the comparison.
constexpr int kOperations = 500;
constexpr double kFaultRate = 0.10;
constexpr double kElsewhereRate = 0.05;
// Includes the first try, so an operation is retried at most five times.
constexpr int kMaxAttempts = 6;

// What the test expects of one item. Children refer to their parent by id, so renaming or moving a
// folder leaves the nodes below it untouched.
struct Node {
    bool folder = false;
    int64_t id = 0;
    int64_t parent = 0;  // server folder id
    std::string name;
    std::string bytes;        // files: what the server must hold
    std::string version;      // files: the content version the host holds
    // Set on a file that has had a conflict and on a copy that createFile got back. Both are kept
    // out of further conflicts, which could otherwise ask for a copy name already in use.
    bool conflictedOnce = false;
};

// A local edit that the server refused and that must survive as a copy beside the file.
struct KeptEdit {
    // The folder the file was in when the conflict happened; a later move of the file leaves the
    // copy there.
    int64_t folder = 0;
    std::string name;
    std::string bytes;
};

class WriteSoak : public ReferenceWriteTest {
protected:
    // The fixed seed repeats the same draws on each run with the same standard library. Adding or
    // reordering one draw changes everything after it.
    std::mt19937_64 random{20240501};

    template <class T>
    const T& pick(const std::vector<T>& from) {
        // The list must not be empty, or size() - 1 wraps round to a huge index. The result refers
        // into the list, so it has to be used or copied while the list lives.
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(random); }
    std::string randomBytes() {
        // Lengths run from 0 to 120, so empty files occur and the largest take eight chunks of 16.
        std::string bytes(std::uniform_int_distribution<size_t>(0, 120)(random), '\0');
        // Drawn as int because the standard distribution does not support char types.
        for (auto& b : bytes) b = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
        return bytes;
    }

    std::map<std::string, Node> nodes;  // by identifier, live ones only
    std::vector<KeptEdit> kept;
    // Kept out of nodes, so no operation picks Studio itself to rename, move or delete.
    int64_t studio = 0;
    // One counter for the names of items, local content files and edits made elsewhere, so that no
    // number is used twice.
    int names = 0;
    int faults = 0, retries = 0, conflicts = 0, answersChecked = 0;

    std::vector<std::string> identifiers(bool folders, bool files) const {
        std::vector<std::string> out;
        for (const auto& [id, n] : nodes)
            if ((n.folder && folders) || (!n.folder && files)) out.push_back(id);
        return out;
    }
    std::string folderIdentifier(int64_t id) const { return "d:" + std::to_string(id); }
    // A folder the soak made, or Studio.
    int64_t someFolder() {
        auto folders = identifiers(true, false);
        if (folders.empty() || chance(0.3)) return studio;
        return nodes.at(pick(folders)).id;
    }
    bool isInside(int64_t folder, int64_t ancestor) const {
        // Climbs from the folder towards Studio and counts a folder as inside itself. For B in A,
        // isInside(B, A) looks at B, then at its parent A, and returns true. The climb ends
        // because renameOrMove never puts a folder below itself.
        for (int64_t at = folder; at != studio;) {
            if (at == ancestor) return true;
            const auto it = nodes.find(folderIdentifier(at));
            if (it == nodes.end()) return false;
            at = it->second.parent;
        }
        return false;
    }

    // Arms one fault, hit by the next request to `endpoint`.
    void arm(const std::string& endpoint) {
        devserver::Fault fault;
        fault.endpoint = endpoint;
        fault.count = 1;
        // Picks one of three equally likely failures: an unavailable server, a dropped connection
        // or a refusal for a stale view.
        switch (std::uniform_int_distribution<int>(0, 2)(random)) {
        case 0: fault.status = 503; break;
        case 1: fault.drop = true; break;
        default:
            fault.status = 409;
            fault.body = json{{"message", "Your view of the drive is out of date; read the changes first"}, {"conflict", "stale"}};
        }
        reference->faults().add(fault);
        ++faults;
    }

    // Runs `attempt` until it answers with something other than what the host retries.
    template <class Outcome>
    Outcome retried(const std::function<Outcome()>& attempt, int64_t rejectedCode = -1004) {
        // Returns the first answer that needs no retry, or the sixth whatever it says, so callers
        // still have to check the error. remove() passes -1006 to have rejected deletions retried
        // too.
        for (int i = 1;; ++i) {
            Outcome o = attempt();
            EXPECT_EQ(o.calls, 1);
            EXPECT_EQ(o.completed, 1);
            ++answersChecked;
            const bool again = o.error && o.error->domain == fp::kFileProviderErrorDomain &&
                               (o.error->code == -1004 || o.error->code == rejectedCode);
            if (!again || i == kMaxAttempts) return o;
            ++retries;
            // Without this the seen cursor would stay where it was, and a stale refusal would
            // simply repeat.
            EXPECT_TRUE(readChanges());
        }
    }

    void createFolder() {
        const int64_t parent = someFolder();
        const std::string name = "Folder " + std::to_string(++names);
        if (chance(kFaultRate)) arm("create-folder");
        auto o = retried<ChangeOutcome>([&] {
            return create({.parentItemIdentifier = folderIdentifier(parent), .filename = name, .contentType = fp::UTType::folder()});
        });
        ASSERT_FALSE(o.error) << name << " " << o.error->code;
        // The numeric id comes out of the identifier, so d:42 gives 42. Folders carry no bytes and
        // no version.
        nodes[o.identifier()] = Node{true, DriveID::parse(o.identifier())->id, parent, name, {}, {}, false};
    }

    void createFile() {
        const int64_t parent = someFolder();
        std::string name = "File " + std::to_string(++names) + ".bin";
        std::string expectedName = name;
        // Now and then a name that is taken, which must come back as a conflicted copy.
        for (const auto& [id, n] : nodes) {
            // Each untouched file in the chosen folder has a 5% chance of lending its name, and
            // the first hit wins. Taking the name File 7.bin must give File 7 with the conflicted
            // copy suffix before .bin.
            if (!n.folder && n.parent == parent && !n.conflictedOnce && n.name.find("conflicted") == std::string::npos &&
                chance(0.05)) {
                name = n.name;
                expectedName = extension().context()->conflictName(name);
                break;
            }
        }
        const std::string bytes = randomBytes();
        const auto path = contentsFile(bytes, "soak-" + std::to_string(names));
        if (chance(kFaultRate)) arm(pick(std::vector<std::string>{"upload-start", "upload-complete"}));
        auto o = retried<ChangeOutcome>([&] { return create({.parentItemIdentifier = folderIdentifier(parent), .filename = name}, path); });
        ASSERT_FALSE(o.error) << name << " " << o.error->code;
        ASSERT_EQ(o.filename(), expectedName);
        if (name != expectedName) {
            for (auto& [id, n] : nodes)
                if (n.name == name && n.parent == parent) n.conflictedOnce = true;
        }
        // This copy becomes a live node that later operations may pick, unlike the copies that
        // edit() makes, which go into kept.
        nodes[o.identifier()] = Node{false, DriveID::parse(o.identifier())->id, parent, expectedName, bytes,
                                     o.item->itemVersion().contentVersion, name != expectedName};
    }

    void renameOrMove() {
        auto candidates = identifiers(true, true);
        if (candidates.empty()) return createFolder();
        const std::string id = pick(candidates);
        Node& n = nodes.at(id);
        fp::ItemFields fields;
        std::string name = n.name;
        int64_t parent = n.parent;
        // Renames in 60% of cases. Without a rename a move is always tried, with one in half the
        // cases: about 30% rename, 30% do both and 40% move.
        if (chance(0.6)) {
            name = (n.folder ? "Renamed " : "Renamed ") + std::to_string(++names) + (n.folder ? "" : ".bin");
            fields |= fp::ItemFields::filename;
        }
        if (fields.empty() || chance(0.5)) {
            const int64_t target = someFolder();
            // A folder cannot go into itself or below itself, so such a target drops the move. If
            // no rename was drawn either, the operation ends without a request.
            if (!(n.folder && (target == n.id || isInside(target, n.id)))) {
                parent = target;
                fields |= fp::ItemFields::parentItemIdentifier;
            }
        }
        if (fields.empty()) return;
        if (chance(kFaultRate)) arm(pick(std::vector<std::string>{"item", n.folder ? "update-folder" : "update-file"}));
        auto o = retried<ChangeOutcome>([&] {
            return modify({.itemIdentifier = id, .parentItemIdentifier = folderIdentifier(parent), .filename = name}, fields, n.version);
        });
        ASSERT_FALSE(o.error) << id << " " << o.error->code;
        EXPECT_EQ(o.filename(), name);
        n.name = name;
        n.parent = parent;
    }

    void edit() {
        auto files = identifiers(false, true);
        if (files.empty()) return createFile();
        const std::string id = pick(files);
        Node& n = nodes.at(id);
        // Someone else edits it first: the local edit must come back as a conflicted copy.
        const bool elsewhere = !n.conflictedOnce && chance(kElsewhereRate * 4);
        std::string theirs;
        if (elsewhere) {
            theirs = "edited elsewhere " + std::to_string(++names);
            EXPECT_TRUE(drive().adminEditFile(n.id, theirs).ok());
        }
        const std::string mine = randomBytes();
        const auto path = contentsFile(mine, "soak-" + std::to_string(++names));
        if (chance(kFaultRate)) arm(pick(std::vector<std::string>{"item", "upload-start", "upload-complete"}));
        // Each attempt sends the same n.version, so an edit made elsewhere is still seen as a
        // conflict after the feed has been read.
        auto o = retried<ChangeOutcome>([&] {
            return modify({.itemIdentifier = id, .parentItemIdentifier = folderIdentifier(n.parent), .filename = n.name},
                          fp::ItemFields::contents, n.version, path);
        });
        ASSERT_FALSE(o.error) << id << " " << o.error->code;
        EXPECT_EQ(o.fetchContent, elsewhere);
        // After a conflict this is the version of the other side's content, which the next edit
        // has to build on.
        n.version = o.item->itemVersion().contentVersion;
        if (elsewhere) {
            ++conflicts;
            n.conflictedOnce = true;
            n.bytes = theirs;
            kept.push_back({n.parent, extension().context()->conflictName(n.name), mine});
        } else {
            n.bytes = mine;
        }
    }

    void remove() {
        auto candidates = identifiers(true, true);
        if (candidates.empty()) return createFile();
        const std::string id = pick(candidates);
        // A copy, not a reference: n.id is still needed after the node has been erased.
        const Node n = nodes.at(id);
        if (chance(kFaultRate)) arm(pick(std::vector<std::string>{n.folder ? "item" : "delete-file", n.folder ? "delete-folder" : "delete-file"}));
        // Qualified because this class's own remove() hides the fixture's.
        auto o = retried<DeleteOutcome>([&] { return WriteTest::remove(id, n.folder ? "folder" : n.version); }, -1006);
        ASSERT_FALSE(o.error) << id << " " << o.error->code;
        // Copies in kept stay expected when their file is deleted, as they are files of their own.
        if (!n.folder) {
            nodes.erase(id);
            return;
        }
        // A folder goes with everything below it, copies included.
        std::vector<std::string> below;
        // Collects first and erases afterwards, because isInside climbs through nodes. Erasing a
        // folder during the walk would cut the path from the items deeper down, and they would
        // stay in the model.
        for (const auto& [other, node] : nodes)
            if (other == id || isInside(node.parent, n.id)) below.push_back(other);
        for (const auto& other : below) nodes.erase(other);
        // Has to follow the erasing, since liveFolder looks in nodes to tell which folders are
        // left.
        std::erase_if(kept, [&](const KeptEdit& k) { return k.folder == n.id || !liveFolder(k.folder); });
    }
    bool liveFolder(int64_t id) const { return id == studio || nodes.count(folderIdentifier(id)) > 0; }

    // The server's live child of `folder` named `name`.
    std::optional<json> childNamed(int64_t folder, const std::string& name) {
        // Goes through the plug-in's client and not the store. A failed listing and a missing
        // child both give nullopt.
        auto children = extension().context()->client().value()->children(folder);
        if (!children) return std::nullopt;
        for (const auto& item : children->items)
            if (item.name == name && !item.deleted) return json{{"id", item.id}};
        return std::nullopt;
    }
};

TEST_F(WriteSoak, FiveHundredOperationsWithFaultsKeepEveryEdit) {
    studio = idOf("Studio");
    int operations = 0;
    // An ASSERT in a helper returns from that helper alone, so the loop has to look for the
    // failure itself.
    for (; operations < kOperations && !HasFatalFailure(); ++operations) {
        // Out of 100 draws, 15 create a folder, 25 create a file, 20 rename or move, 25 edit and
        // 15 delete. A helper with nothing to work on creates something instead.
        const int kind = std::uniform_int_distribution<int>(0, 99)(random);
        if (kind < 15) createFolder();
        else if (kind < 40) createFile();
        else if (kind < 60) renameOrMove();
        else if (kind < 85) edit();
        else remove();
    }
    ASSERT_FALSE(HasFatalFailure());

    int verified = 0;
    for (const auto& [id, n] : nodes) {
        const auto live = drive().snapshot(n.folder ? "folder" : "file", n.id);
        ASSERT_TRUE(live && !(*live)["deleted"].get<bool>()) << id;
        EXPECT_EQ((*live)["name"], n.name) << id;
        EXPECT_EQ((*live)["parent_id"], n.parent) << id;
        if (!n.folder) {
            EXPECT_EQ(drive().contentOf(n.id), n.bytes) << id;
            // Counted apart from the check, which does not stop on a mismatch. When all contents
            // match, the total equals the files plus the copies printed below.
            verified += drive().contentOf(n.id) == n.bytes;
        }
    }
    for (const auto& k : kept) {
        auto copy = childNamed(k.folder, k.name);
        ASSERT_TRUE(copy) << k.name;
        EXPECT_EQ(drive().contentOf((*copy)["id"].get<int64_t>()), k.bytes) << k.name;
        verified += drive().contentOf((*copy)["id"].get<int64_t>()) == k.bytes;
    }
    std::printf("soak: %d operations, %d faults injected, %d retries, %d callbacks checked, %d conflicts kept as copies, "
                "%d edits verified (%zu files, %zu copies)\n",
                operations, faults, retries, answersChecked, conflicts, verified,
                identifiers(false, true).size(), kept.size());
    EXPECT_EQ(operations, kOperations);
}

}  // namespace
}  // namespace wendra::test
