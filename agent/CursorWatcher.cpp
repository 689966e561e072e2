/*
 * Each tick loads the configuration afresh, builds a client and asks "/me" for the cursor, then
 * reimports, signals or does nothing. A reimport takes the place of the signal in that tick, and
 * one caused by the access key also skips the area check. Decisions are made from state_ under the
 * lock and the slow calls run outside it. A key or cursor that triggered a call is stored after
 * that call returns.
 */
#include "agent/CursorWatcher.h"

#include "agent/AreaSignature.h"
#include "core/AtomicFile.h"
#include "core/DriveShared.h"

namespace wendra {

namespace {

constexpr const char* kAreasFile = "areas";

// A missing body or flag, another status or another kind of error is no wipe request, so an
// ordinary failed poll leaves the drive in place.
bool asksForWipe(const Error& error) {
    const auto* refusal = error.as<DriveAPIError>();
    return refusal && refusal->isHTTP(410) && refusal->body && refusal->body->wipe.value_or(false);
}

}  // namespace

CursorWatcher::CursorWatcher(DriveDomain& domain, ClientFactory makeClient)
    : domain_(domain), makeClient_(std::move(makeClient)) {}

CursorWatcher::ClientFactory CursorWatcher::defaultClientFactory() {
    return [](const DriveConfig& config) { return std::make_shared<DriveAPI>(config); };
}

CursorWatcher::State CursorWatcher::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void CursorWatcher::tick() {
    auto config = DriveShared::loadConfig();
    if (!config) return;
    auto api = makeClient_(*config);

    auto me = api->get<MeResponse>("/me");
    if (!me) {
        if (asksForWipe(me.error())) wipe(*api);
        return;
    }
    api->setChunkSize(me->chunk_size);
    const int64_t cursor = me->cursor;
    bool reimported = false;

    if (me->access_key) {
        bool changed = false;
        {
            std::lock_guard lock(mutex_);
            // The first key seen has nothing to be compared with and is just stored, without a
            // reimport.
            changed = state_.lastAccessKey && *state_.lastAccessKey != *me->access_key;
            if (!changed) state_.lastAccessKey = me->access_key;
        }
        if (changed) {
            domain_.reimportAll();
            reimported = true;
            std::lock_guard lock(mutex_);
            state_.lastAccessKey = me->access_key;
        }
    }

    bool checkAreas = false;
    {
        std::lock_guard lock(mutex_);
        ++state_.ticksSinceAreaCheck;
        // With a still cursor, the five ticks after a check count 1 to 5 and pass; the sixth
        // reaches 6 > 5, checks and starts again from 0.
        checkAreas = !reimported &&
                     (state_.last == -1 || cursor != state_.last || state_.ticksSinceAreaCheck > kAreaCheckEvery);
        if (checkAreas) state_.ticksSinceAreaCheck = 0;
    }
    if (checkAreas && areasChanged(*api)) {
        domain_.reimportAll();
        reimported = true;
    }

    bool moved = false;
    bool shouldSignal = false;
    {
        std::lock_guard lock(mutex_);
        moved = cursor != state_.last;
        // If last is -1 and the cursor is 40, 40 is stored without a signal; a later 41 signals
        // first and is stored afterwards.
        shouldSignal = moved && state_.last != -1 && !reimported;
        if (moved && !shouldSignal) state_.last = cursor;
    }
    if (shouldSignal) {
        domain_.signal();
        std::lock_guard lock(mutex_);
        state_.last = cursor;
    }
}

bool CursorWatcher::areasChanged(DriveAPI& api) {
    auto roots = api.roots();
    // A failed fetch counts as unchanged and leaves the stored signature for the next check.
    if (!roots) return false;
    const std::string signature = areaSignature(*roots);
    const auto path = DriveShared::container() / kAreasFile;
    auto previous = readWholeFile(path);
    if (previous && *previous == signature) return false;
    (void)replaceFileAtomically(path, signature, 0600);  // unwritten, the next check reports it again
    DriveShared::log("top-level areas changed (" + (previous ? *previous : std::string("first run")) +
                     " \u2192 " + signature + ")");
    return true;
}

void CursorWatcher::wipe(DriveAPI& api) {
    DriveShared::log("wipe requested by Wendra");
    // The order matters: a failed removal returns before the server is told and before the account
    // is forgotten, so the wipe can be tried again.
    if (domain_.isRegistered()) {
        if (auto removed = domain_.removeDomain(); !removed) {
            DriveShared::log("wipe failed: " + removed.error().text());
            return;
        }
    }
    (void)api.request("POST", "/wipe-confirmed");  // the local wipe goes ahead either way
    DriveShared::clearConfig();
    DriveShared::log("wipe done");
}

}  // namespace wendra
