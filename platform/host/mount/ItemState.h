// ItemState: where an item of the mount stands with its provider, as the desktop shows it
// (the extended attribute user.fileprovider.state, the file managers' emblems and
// `fileproviderctl status PATH`). Computed on demand from the replica (the row, its queued
// change, its cached contents) and the change queue (what is being sent right now); nothing
// is stored. A new state is one more enumerator, its word, and its rule in stateOf, in the
// order of precedence there.
// Thread-safety: stateOf takes the queue's and the replica's locks in turn (never together);
// the values are plain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host/store/Replica.h"

namespace fp::host {

class ChangeQueue;

// The names answered by the mount; every other extended attribute is absent.
inline constexpr std::string_view kStateAttribute = "user.fileprovider.state";
inline constexpr std::string_view kIdentifierAttribute = "user.fileprovider.id";
// The provider's userInfo of the item as JSON, which the menus' conditions are judged by.
inline constexpr std::string_view kUserInfoAttribute = "user.fileprovider.userinfo";
// The userInfo flag by which a provider marks an item it made to keep a conflicting edit.
inline constexpr std::string_view kConflictCopyFlag = "conflictCopy";

enum class SyncState {
    upToDate,   // a folder in step with the provider
    onDevice,   // a file in step with the provider whose contents are on this device
    cloudOnly,  // a file in step with the provider whose contents are fetched when opened
    pinned,     // kept on this device: a pinned folder, or a pinned file whose contents are here
    waiting,    // a local change waiting to go out
    uploading,  // a local change being sent now
    conflict,   // a copy kept of an edit that conflicted with another
    refused,    // a local change the provider refused for good (see reason)
};

struct ItemState {
    SyncState state = SyncState::upToDate;
    std::string reason;  // refused: why
};

// The word for `state` ("uptodate", "ondevice", "cloud", "pinned", "waiting", "uploading",
// "conflict", "refused"), stable for scripts.
std::string_view stateWord(SyncState state);
// The attribute's value: the word, and for a refused change ": " and the reason.
std::string stateAttribute(const ItemState& state);

ItemState stateOf(const Node& node, Replica& replica, ChangeQueue& queue);

}  // namespace fp::host
