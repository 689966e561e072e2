// The replica applies the provider's answers to queued changes: a change taken (settle), a
// refusal taken back (revert), an item the provider no longer has, a folder made again, local
// contents split off into a new file. See Replica.h.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/base/NameMapping.h"
#include "platform/host/store/Replica.h"
#include "platform/host/store/ReplicaRows.h"

namespace fp::host {

using namespace replica_rows;

namespace {

// The version what is still queued builds on once `sent` was taken. The answer's contents are
// the ones sent only when contents went out: after a rename or move the provider may hold
// someone else's edit never seen locally, which a later save or deletion must conflict with
// rather than replace.
ItemVersion buildsOn(const PendingChange& sent, const Item& answer) {
    ItemVersion version = answer.itemVersion();
    if (!sent.created && (sent.fields & kContentsField) == 0) version.contentVersion = sent.base.contentVersion;
    return version;
}

}  // namespace

Expected<ReplicaDelta> Replica::settle(const PendingChange& sent, const Item& item, bool refetch, bool writing) {
    MutexLock lock(mutex_);
    Transaction t(db_);
    ReplicaDelta delta;
    if (auto done = settleLocked(sent, item, refetch, writing, delta); !done) return std::move(done).takeError();
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    settledLocked(item.itemIdentifier(), false);
    return delta;
}

Expected<void> Replica::settleLocked(const PendingChange& sent, const Item& item, bool refetch, bool writing,
                                     ReplicaDelta& delta) {
    const std::string identifier = item.itemIdentifier();
    const ItemVersion version = buildsOn(sent, item);
    auto current = changeLocked(sent.localId);
    // A creation answered with an item this replica shows as another (a provider that names
    // the wrong item): whatever became of the local item, the other one is not taken for it,
    // neither deleted as what the creation made nor merged away.
    const auto other = sent.created ? nodeByIdentifierLocked(identifier) : std::nullopt;
    bool namesAnother = other && other->localId != sent.localId;
    if (sent.created && !namesAnother) {
        // ...or as one removed here, its deletion queued on the version shown here.
        auto removed = db_.cached("SELECT 1 FROM changes WHERE deleted = 1 AND identifier = ?1 AND local_id != ?2");
        removed.bind(1, identifier).bind(2, sent.localId);
        namesAnother = removed.step();
        removed.reset();
    }
    if (!current) {
        if (sent.created) return namesAnother ? Expected<void>() : queueOrphanDeletionLocked(identifier, version, isFolderItem(item));
        return rebaseHeirLocked(sent, identifier, version, refetch);
    }
    if (current->deleted && namesAnother) return eraseChangeLocked(sent.localId);
    if (current->deleted && current->identifier && !current->created) {
        // Removed here after it took another item's place (saved over it): that deletion stays
        // on the version shown here; what the creation made goes too.
        if (*current->identifier == identifier) return {};
        return queueOrphanDeletionLocked(identifier, version, isFolderItem(item));
    }
    if (current->deleted) {
        current->identifier = identifier;
        current->created = false;
        // After a lost conflict the provider's version was never seen locally: the deletion
        // stays on the version that was, so that it is refused rather than taking the other.
        if (!refetch) current->base = version;
        return writeChangeLocked(*current);
    }
    if (sent.created && !current->created && current->identifier != identifier)
        return namesAnother ? Expected<void>() : queueOrphanDeletionLocked(identifier, version, isFolderItem(item));
    const auto node = nodeLocked(sent.localId);
    if (!node) return eraseChangeLocked(sent.localId);
    // A listing may have shown the new item already, under its name in its folder: one row is
    // enough. A row of another name or place is another item, whatever the answer says:
    // taking it over would send this item's bytes as its next version, or merge its local
    // edits away. The creation is tried again instead.
    if (namesAnother && (!other || other->filename != node->filename || other->parentId != node->parentId))
        return fileWriteUnknownError("The provider answered with an item shown here as another.");
    if (auto done = takeOverTwinLocked(*node, identifier, delta); !done) return done;
    if (sent.created) {
        // A deletion still queued for that identifier was made on another item; sent now, it
        // would take this one.
        auto withdraw = db_.cached("DELETE FROM changes WHERE deleted = 1 AND identifier = ?1 AND local_id != ?2");
        withdraw.bind(1, identifier).bind(2, node->localId);
        if (auto done = finishLocked(withdraw, "settle " + identifier); !done) return done;
    }
    uint64_t remaining = fieldsChangedMeanwhileLocked(sent, *current, *node, item);
    // A file open for writing is never replaced: what its writer has, and writes next, is
    // still to go (into a copy again, resting on the version the sent edit was made on).
    if (refetch && writing && !node->isFolder && holdsLocalContents(*node)) remaining |= kContentsField;
    if (remaining != 0) return keepRemainingLocked(sent, *current, *node, item, remaining, refetch, delta);
    if (refetch && (sent.fields & kContentsField) != 0) {
        // The edit shown here went to a copy; the other version was never shown: what comes
        // next (a removal, an overwrite) rests on the version that edit was made on.
        if (auto done = setShownLocked(node->localId, sent.base.contentVersion); !done) return done;
    }
    return adoptAnswerLocked(sent, *node, item, refetch, delta);
}

Expected<void> Replica::queueOrphanDeletionLocked(const std::string& identifier, const ItemVersion& version, bool folder) {
    PendingChange gone;
    auto next = db_.cached("SELECT coalesce(min(local_id), 0) - 1 FROM changes WHERE local_id < 0");
    gone.localId = next.step() ? std::min<int64_t>(next.integer(0), -1) : -1;
    // First in the queue: a folder deletion queued earlier would otherwise take the
    // item with it unchecked, where this deletion is refused if it changed meanwhile.
    auto first = db_.cached("SELECT coalesce(min(seq), 1) - 1 FROM changes");
    gone.seq = first.step() ? first.integer(0) : 0;
    gone.identifier = identifier;
    gone.deleted = true;
    // A folder's deletion looks inside first, and goes alone.
    gone.fields = folder ? kDeletedFolder : 0;
    gone.base = version;
    return writeChangeLocked(gone);
}

Expected<void> Replica::rebaseHeirLocked(const PendingChange& sent, const std::string& identifier,
                                         const ItemVersion& version, bool refetch) {
    // Saved over while this edit was out: the file that took its place builds on what the
    // provider took, or its own save would conflict with this one. Not when this edit lost a
    // conflict: the other version was never seen locally.
    if (refetch) return {};
    const auto heir = nodeByIdentifierLocked(identifier);
    if (!heir) return {};
    auto next = changeLocked(heir->localId);
    if (!next || next->created || next->base != sent.base) return {};
    next->base = version;
    return writeChangeLocked(*next);
}

Expected<void> Replica::takeOverTwinLocked(const Node& node, const std::string& identifier, ReplicaDelta& delta) {
    auto twin = nodeByIdentifierLocked(identifier);
    if (!twin || twin->localId == node.localId) return {};
    if (isAncestorLocked(twin->localId, node.localId))
        return fileWriteUnknownError("The provider answered with the identifier of a folder the item is in.");
    // Not when the other row holds contents written locally: the provider gave the identifier
    // of an item edited locally to this one, and both are kept.
    if (!twin->isFolder && twin->localState != LocalState::clean && hasContentsLocked(twin->localId))
        return detachLocked(*twin, delta);
    // What the twin already holds moves over rather than going with it.
    static const std::string below = std::string("SELECT ") + kNodeColumns + " FROM items WHERE parent_id = ?1";
    auto children = db_.cached(below.c_str());
    children.bind(1, twin->localId);
    std::vector<Node> moving;
    while (children.step()) moving.push_back(readNode(children));
    children.reset();
    for (const auto& child : moving) {
        const std::string name = freeNameLocked(node.localId, child.displayName, child.localId);
        auto move = db_.cached("UPDATE items SET parent_id = ?2, display_name = ?3 WHERE local_id = ?1");
        move.bind(1, child.localId).bind(2, node.localId).bind(3, name);
        if (auto done = finishLocked(move, "merge " + identifier); !done) return done;
        delta.entries.emplace_back(twin->localId, child.displayName);
    }
    auto erase = db_.cached("DELETE FROM items WHERE local_id = ?1");
    erase.bind(1, twin->localId);
    if (auto done = finishLocked(erase, "merge " + identifier); !done) return done;
    if (auto done = eraseChangeLocked(twin->localId); !done) return done;
    delta.entries.emplace_back(twin->parentId, twin->displayName);
    delta.attributesChanged.push_back(twin->localId);
    delta.contentsForgotten.push_back(twin->localId);
    return {};
}

uint64_t Replica::fieldsChangedMeanwhileLocked(const PendingChange& sent, const PendingChange& current, const Node& node,
                                               const Item& item) {
    if (current.generation == sent.generation) return 0;
    uint64_t remaining = 0;
    if (current.contentGeneration != sent.contentGeneration) remaining |= kContentsField;
    if (node.filename != item.filename()) remaining |= kFilenameField;
    const auto parent = nodeLocked(node.parentId);
    const ItemIdentifier parentIdentifier =
        parent && parent->identifier ? *parent->identifier : ItemIdentifier(kRootContainerItemIdentifier);
    if (parentIdentifier != item.parentItemIdentifier()) remaining |= kParentField;
    return remaining;
}

Expected<void> Replica::keepRemainingLocked(const PendingChange& sent, PendingChange& current, const Node& node,
                                            const Item& item, uint64_t remaining, bool refetch, ReplicaDelta& delta) {
    const std::string identifier = item.itemIdentifier();
    const ItemVersion version = item.itemVersion();
    auto u = db_.cached("UPDATE items SET identifier = ?2, capabilities = ?3, metadata_version = ?4 WHERE local_id = ?1");
    u.bind(1, node.localId).bind(2, identifier).bind(3, static_cast<int64_t>(item.capabilities().rawValue()))
        .bindBlob(4, version.metadataVersion);
    if (auto done = finishLocked(u, "settle " + identifier); !done) return done;
    current.created = false;
    current.identifier = identifier;
    current.base = buildsOn(sent, item);
    // The sent edit lost a conflict and went to a copy: the other version was never shown
    // here. What is still queued (what was written since, a rename, a deletion later) rests
    // on what was, so that it conflicts too, or is refused, rather than replacing it.
    if (refetch) current.base.contentVersion = sent.base.contentVersion;
    if (refetch && (remaining & kContentsField) == 0 && holdsLocalContents(node)) {
        if (auto done = setShownLocked(node.localId, sent.base.contentVersion); !done) return done;
        // The local bytes are the ones kept as a copy: this file shows the provider's again.
        auto drop = db_.cached("DELETE FROM contents WHERE local_id = ?1");
        drop.bind(1, node.localId);
        if (auto done = finishLocked(drop, "settle " + identifier); !done) return done;
        auto shown = db_.cached("UPDATE items SET content_version = ?2, size = ?3 WHERE local_id = ?1");
        shown.bind(1, node.localId).bindBlob(2, version.contentVersion).bind(3, item.documentSize());
        if (auto done = finishLocked(shown, "settle " + identifier); !done) return done;
        delta.contentsForgotten.push_back(node.localId);
        delta.contentsChanged.push_back(node.localId);
    }
    if (!refetch && (sent.created || (sent.fields & kContentsField) != 0) && (remaining & kContentsField) == 0 &&
        holdsLocalContents(node)) {
        // The bytes here are the version the provider took: a rename or move still to go is
        // answered with the provider's version then, which may be newer, and is not these.
        auto taken = db_.cached("UPDATE items SET content_version = ?2 WHERE local_id = ?1");
        taken.bind(1, node.localId).bindBlob(2, version.contentVersion);
        if (auto done = finishLocked(taken, "settle " + identifier); !done) return done;
        auto adopt = db_.cached("UPDATE contents SET content_version = ?2, pinned = 0 WHERE local_id = ?1");
        adopt.bind(1, node.localId).bindBlob(2, version.contentVersion);
        if (auto done = finishLocked(adopt, "settle " + identifier); !done) return done;
        if (auto done = setShownLocked(node.localId, version.contentVersion); !done) return done;
    }
    current.fields = remaining;
    current.attempts = 0;
    current.lastError.reset();
    return writeChangeLocked(current);
}

Expected<void> Replica::adoptAnswerLocked(const PendingChange& sent, const Node& node, const Item& item, bool refetch,
                                          ReplicaDelta& delta) {
    const std::string identifier = item.itemIdentifier();
    const ItemVersion version = item.itemVersion();
    if (auto done = eraseChangeLocked(node.localId); !done) return done;
    auto clean = db_.cached("UPDATE items SET identifier = ?2, local_state = ?3 WHERE local_id = ?1");
    clean.bind(1, node.localId).bind(2, identifier).bind(3, LocalState::clean);
    if (auto done = finishLocked(clean, "settle " + identifier); !done) return done;
    if (holdsLocalContents(node)) {
        if (refetch) {
            auto drop = db_.cached("DELETE FROM contents WHERE local_id = ?1");
            drop.bind(1, node.localId);
            if (auto done = finishLocked(drop, "settle " + identifier); !done) return done;
            delta.contentsForgotten.push_back(node.localId);
        } else {
            // The cached file holds exactly what the provider took, when it was sent; after a
            // rename or move the provider may hold a newer version (edited elsewhere), which
            // these bytes are not.
            const bool sentContents = sent.created || (sent.fields & kContentsField) != 0;
            const std::string held = sentContents ? version.contentVersion : sent.base.contentVersion;
            auto adopt = db_.cached("UPDATE contents SET content_version = ?2, pinned = 0 WHERE local_id = ?1");
            adopt.bind(1, node.localId).bindBlob(2, held);
            if (auto done = finishLocked(adopt, "settle " + identifier); !done) return done;
            if (auto done = setShownLocked(node.localId, held); !done) return done;
        }
    }
    // Its name and place as the provider has them (it may have normalised the name); where
    // the provider reports a folder this replica does not know, it stays where it is.
    std::optional<int64_t> parentId = kRootLocalId;
    const ItemIdentifier parentIdentifier = item.parentItemIdentifier();
    if (parentIdentifier != kRootContainerItemIdentifier) {
        const auto parent = nodeByIdentifierLocked(parentIdentifier);
        parentId = parent ? parent->localId : node.parentId;
    }
    auto placed = upsertLocked(item, parentId, delta);
    if (!placed) return std::move(placed).takeError();
    if (holdsLocalContents(node)) {
        // Written here: the file keeps the time its bytes got here (the provider's has whole
        // seconds, or is the time of the upload); fetched again, they are the provider's.
        auto times = db_.cached(
            "UPDATE items SET local_mtime = ?2, local_atime = CASE WHEN ?3 THEN NULL ELSE local_atime END,"
            " local_ctime = CASE WHEN ?3 THEN NULL ELSE local_ctime END WHERE local_id = ?1");
        times.bind(1, node.localId).bind(2, refetch ? std::nullopt : node.modifiedAtNs).bind(3, int64_t{refetch});
        if (auto done = finishLocked(times, "settle " + identifier); !done) return done;
    }
    return restoreDisplayNamesLocked(node.parentId, delta);
}

Expected<void> Replica::detachLocked(const Node& node, ReplicaDelta& delta) {
    const auto change = changeLocked(node.localId);
    const int64_t generation = change ? std::max<int64_t>(change->contentGeneration, 1) : 1;
    const bool local = holdsLocalContents(node);
    const std::string version = local ? node.version.contentVersion : localContentVersion(generation);
    auto detach = db_.cached("UPDATE items SET identifier = NULL, content_version = ?2 WHERE local_id = ?1");
    detach.bind(1, node.localId).bindBlob(2, version);
    if (auto done = finishLocked(detach, "keep a local edit"); !done) return std::move(done).takeError();
    // The cached file is the only copy of these bytes until the creation goes.
    auto pin = db_.cached("UPDATE contents SET content_version = ?2, pinned = 1 WHERE local_id = ?1");
    pin.bind(1, node.localId).bindBlob(2, version);
    if (auto done = finishLocked(pin, "keep a local edit"); !done) return std::move(done).takeError();
    Node detached = node;
    detached.identifier.reset();
    if (auto done = queueLocked(node.localId, &detached, [&](PendingChange& c) {
            c.identifier.reset();
            c.created = true;
            c.deleted = false;
            c.fields = 0;
            c.base = {};
            c.contentGeneration = generation;
            c.attempts = 0;
            c.lastError.reset();
        });
        !done)
        return done;
    delta.attributesChanged.push_back(node.localId);
    if (!local) delta.contentsChanged.push_back(node.localId);
    return {};
}

Expected<bool> Replica::remakeFolder(int64_t localId) {
    MutexLock lock(mutex_);
    const auto node = nodeLocked(localId);
    if (!node || !node->isFolder || !node->identifier) return false;
    Transaction t(db_);
    auto forget = db_.cached("UPDATE items SET identifier = NULL WHERE local_id = ?1");
    forget.bind(1, localId);
    if (auto done = finishLocked(forget, "make " + node->filename + " again"); !done) return std::move(done).takeError();
    if (auto done = queueLocked(localId, &*node, [](PendingChange& c) {
            c.identifier.reset();
            c.created = true;
            c.deleted = false;
            c.fields = 0;
            c.base = {};
            c.attempts = 0;
            c.readyAtMs = 0;
            c.lastError.reset();
        });
        !done)
        return std::move(done).takeError();
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return true;
}

Expected<bool> Replica::cancelDeletion(const ItemIdentifier& identifier) {
    MutexLock lock(mutex_);
    auto s = db_.cached("DELETE FROM changes WHERE deleted = 1 AND identifier = ?1");
    s.bind(1, identifier);
    if (auto done = finishLocked(s, "withdraw the deletion of " + identifier); !done) return std::move(done).takeError();
    return db_.changes() > 0;
}

Expected<ReplicaDelta> Replica::dropItem(int64_t localId) {
    MutexLock lock(mutex_);
    Transaction t(db_);
    ReplicaDelta delta;
    if (const auto node = nodeLocked(localId)) {
        auto below = db_.cached(
            "WITH RECURSIVE below(id) AS (SELECT ?1 UNION SELECT i.local_id FROM items i JOIN below ON i.parent_id = below.id)"
            " SELECT id FROM below");
        below.bind(1, localId);
        std::vector<int64_t> ids;
        while (below.step()) ids.push_back(below.integer(0));
        below.reset();
        for (int64_t id : ids) {
            if (auto done = eraseChangeLocked(id); !done) return std::move(done).takeError();
            delta.contentsForgotten.push_back(id);
            delta.attributesChanged.push_back(id);
        }
        auto erase = db_.cached("DELETE FROM items WHERE local_id = ?1");
        erase.bind(1, localId);
        if (auto done = finishLocked(erase, "forget " + node->filename); !done) return std::move(done).takeError();
        delta.entries.emplace_back(node->parentId, node->displayName);
        if (auto done = restoreDisplayNamesLocked(node->parentId, delta); !done) return std::move(done).takeError();
    }
    if (auto done = eraseChangeLocked(localId); !done) return std::move(done).takeError();
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return delta;
}

Expected<ReplicaDelta> Replica::revert(const PendingChange& sent, const ItemPtr& current, bool parkContents,
                                       const std::string& error) {
    if (!current) {
        auto dropped = dropItem(sent.localId);
        return dropped;
    }
    MutexLock lock(mutex_);
    Transaction t(db_);
    ReplicaDelta delta;
    const auto node = nodeLocked(sent.localId);
    auto change = changeLocked(sent.localId);
    if (!node || !change || change->deleted) {
        if (auto done = t.commit(); !done) return std::move(done).takeError();
        return delta;
    }
    change->fields &= kContentsField;
    // Back to the provider's name and place; the row must be clean for that.
    auto unmark = db_.cached("UPDATE items SET local_state = ?2 WHERE local_id = ?1");
    unmark.bind(1, node->localId).bind(2, LocalState::clean);
    if (auto done = finishLocked(unmark, "take back " + node->filename); !done) return std::move(done).takeError();
    const std::string keepVersion = node->version.contentVersion;
    const auto keepSize = node->size;
    if (auto placed = upsertLocked(*current, std::nullopt, delta); !placed) return std::move(placed).takeError();
    // An item shown under a stand-in name because of this one gets its own name back.
    if (auto done = restoreDisplayNamesLocked(node->parentId, delta); !done) return std::move(done).takeError();
    if (change->fields != 0) {
        std::erase(delta.contentsForgotten, node->localId);
        std::erase(delta.contentsChanged, node->localId);
        // The local contents are still the truth for this file.
        auto keep = db_.cached("UPDATE items SET content_version = ?2, size = ?3, local_state = ?4 WHERE local_id = ?1");
        keep.bind(1, node->localId).bindBlob(2, keepVersion).bind(3, keepSize).bind(4, LocalState::changed);
        if (auto done = finishLocked(keep, "take back " + node->filename); !done) return std::move(done).takeError();
        change->parked = parkContents;
        change->lastError = error;
        ++change->attempts;
        if (auto done = writeChangeLocked(*change); !done) return std::move(done).takeError();
    } else if (auto done = eraseChangeLocked(node->localId); !done) {
        return std::move(done).takeError();
    }
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return delta;
}

Expected<void> Replica::restoreDisplayNamesLocked(int64_t folderId, ReplicaDelta& delta) {
    // Only rows shown under another name than the provider's can want theirs back: a row that
    // shows its provider name unchanged has its mapped name already (a name the mapping changes
    // is never shown unchanged, and a duplicate suffix never yields the provider name). Every
    // answer ends here, so reading every child would make a large folder's copy-in quadratic.
    static const std::string sql =
        std::string("SELECT ") + kNodeColumns + " FROM items WHERE parent_id = ?1 AND display_name != filename";
    auto s = db_.cached(sql.c_str());
    s.bind(1, folderId);
    std::vector<Node> children;
    while (s.step()) children.push_back(readNode(s));
    s.reset();
    for (const auto& child : children) {
        const std::string wanted = displayNameFor(child.filename);
        if (child.displayName == wanted || childLocked(folderId, wanted)) continue;
        auto rename = db_.cached("UPDATE items SET display_name = ?2 WHERE local_id = ?1");
        rename.bind(1, child.localId).bind(2, wanted);
        if (auto done = finishLocked(rename, "rename " + child.filename); !done) return done;
        delta.entries.emplace_back(folderId, child.displayName);
        delta.entries.emplace_back(folderId, wanted);
    }
    return {};
}

Expected<ReplicaDelta> Replica::splitOff(int64_t localId, const std::function<bool(int64_t)>& moveContents,
                                         std::string& newName) {
    MutexLock lock(mutex_);
    Transaction t(db_);
    ReplicaDelta delta;
    const auto node = nodeLocked(localId);
    auto change = changeLocked(localId);
    if (!node || node->isFolder || !change) return databaseError("split", "nothing to split off");
    const std::string displayName = freeNameLocked(node->parentId, withDuplicateSuffix(node->displayName, 2), 0);
    const auto capabilities = ItemCapabilities::reading | ItemCapabilities::writing | ItemCapabilities::renaming |
                              ItemCapabilities::reparenting | ItemCapabilities::deleting;
    auto insert = db_.cached(
        "INSERT INTO items (identifier, parent_id, filename, display_name, is_folder, content_type, capabilities,"
        " content_version, metadata_version, size, created_at, modified_at, local_state)"
        " VALUES (NULL, ?2, ?3, ?4, 0, ?5, ?6, ?7, '', ?8, ?9, ?10, ?11)");
    insert.bind(2, node->parentId).bind(3, providerNameFor(displayName)).bind(4, displayName)
        .bind(5, node->contentType).bind(6, static_cast<int64_t>(capabilities.rawValue()))
        .bindBlob(7, node->version.contentVersion).bind(8, node->size).bind(9, node->createdAtNs).bind(10, node->modifiedAtNs)
        .bind(11, LocalState::changed);
    insert.step();
    if (insert.lastResult() != SQLITE_DONE) return databaseError("split", db_.lastError());
    const int64_t newLocalId = db_.lastInsertRowId();
    auto kept = db_.cached("INSERT INTO kept_copies (local_id) VALUES (?1)");
    kept.bind(1, newLocalId);
    if (auto done = finishLocked(kept, "split"); !done) return std::move(done).takeError();
    if (!moveContents(newLocalId)) return databaseError("split", "the local contents could not be moved");
    newName = displayName;
    auto move = db_.cached("UPDATE contents SET local_id = ?2 WHERE local_id = ?1");
    move.bind(1, localId).bind(2, newLocalId);
    if (auto done = finishLocked(move, "split"); !done) return std::move(done).takeError();
    PendingChange created;
    created.localId = newLocalId;
    created.seq = nextSeqLocked();
    created.created = true;
    created.generation = 1;
    created.contentGeneration = change->contentGeneration;
    if (auto done = writeChangeLocked(created); !done) return std::move(done).takeError();
    // The item shows the provider's version again once it is known; until then nothing is cached.
    if (auto done = eraseChangeLocked(localId); !done) return std::move(done).takeError();
    // The item's other version was never shown here.
    if (auto done = setShownLocked(localId, change->base.contentVersion); !done) return std::move(done).takeError();
    auto reset = db_.cached("UPDATE items SET local_state = ?2, content_version = '' WHERE local_id = ?1");
    reset.bind(1, localId).bind(2, LocalState::clean);
    if (auto done = finishLocked(reset, "split"); !done) return std::move(done).takeError();
    delta.contentsChanged.push_back(localId);
    delta.attributesChanged.push_back(localId);
    delta.entries.emplace_back(node->parentId, displayName);
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return delta;
}

bool Replica::isKeptCopy(int64_t localId) {
    MutexLock lock(mutex_);
    auto s = db_.cached("SELECT 1 FROM kept_copies WHERE local_id = ?1");
    s.bind(1, localId);
    return s.step();
}

}  // namespace fp::host
