#include "platform/host/mount/ItemState.h"

#include <nlohmann/json.hpp>

#include "platform/host/queue/ChangeQueue.h"

namespace fp::host {

namespace {

bool flagged(const Node& node, std::string_view flag) {
    if (!node.userInfo) return false;
    const auto info = nlohmann::json::parse(*node.userInfo, nullptr, false);
    if (!info.is_object()) return false;
    const auto found = info.find(flag);
    return found != info.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

std::string_view stateWord(SyncState state) {
    switch (state) {
        case SyncState::upToDate: return "uptodate";
        case SyncState::onDevice: return "ondevice";
        case SyncState::cloudOnly: return "cloud";
        case SyncState::pinned: return "pinned";
        case SyncState::waiting: return "waiting";
        case SyncState::uploading: return "uploading";
        case SyncState::conflict: return "conflict";
        case SyncState::refused: return "refused";
    }
    return "uptodate";
}

std::string stateAttribute(const ItemState& state) {
    std::string text(stateWord(state.state));
    if (state.state == SyncState::refused && !state.reason.empty()) {
        text += ": ";
        text += state.reason;
    }
    return text;
}

ItemState stateOf(const Node& node, Replica& replica, ChangeQueue& queue) {
    // The change first: it says more than the contents do, and a refusal most of all.
    if (const auto change = replica.pendingChange(node.localId)) {
        if (change->parked) return {SyncState::refused, change->lastError.value_or("refused by the provider")};
        if (queue.sending(node.localId)) return {SyncState::uploading, {}};
        return {SyncState::waiting, {}};
    }
    if (flagged(node, kConflictCopyFlag) || replica.isKeptCopy(node.localId)) return {SyncState::conflict, {}};
    const bool pinned = replica.isPinned(node.localId);
    if (node.isFolder) return {pinned ? SyncState::pinned : SyncState::upToDate, {}};
    // A file whose contents are cached for the version shown is on this device. A pinned one
    // not yet there shows as in the cloud until its download lands.
    const auto cached = replica.content(node.localId);
    if (cached && cached->contentVersion == node.version.contentVersion)
        return {pinned ? SyncState::pinned : SyncState::onDevice, {}};
    return {SyncState::cloudOnly, {}};
}

}  // namespace fp::host
