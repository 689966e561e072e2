// ExtensionContext: what the extension's operations share — the domain, the one cached client,
// the domain manager, the clock, the two task pools — and the routines every operation uses
// (client accessor, failure report, catch-up on a stale view, parent folder, conflicted-copy
// name). Thread-safe. Owned by FileProviderExtension through shared_ptr; tasks hold it strongly
// while they run, enumerators only weakly. No lock is held across a network or host call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/Clock.h"
#include "core/DriveAPI.h"
#include "core/Error.h"
#include "core/Result.h"
#include "provider/ReportedFiles.h"
#include "provider/TaskPool.h"
#include "platform/framework/Domain.h"
#include "platform/framework/Error.h"
#include "platform/framework/ItemIdentifier.h"
#include "platform/manager/DomainManager.h"

namespace wendra {

struct ExtensionOptions {
    // The platform's domain service when null.
    std::shared_ptr<fp::DomainService> domainService;
    // Supplies "today" for conflicted-copy names; the system clock when null.
    std::shared_ptr<Clock> clock;
    // Look-ups, listings, change pages, anchors, thumbnails, actions, metadata changes. Twice
    // the host's background listings (its SyncOptions::maxBackgroundListings), so that those
    // listed ahead never hold up one a caller waits for.
    size_t interactiveThreads = 12;
    // Content fetches and uploads, kept apart so they never hold up a listing. As many as the
    // host sends changes at once over a slow link (its QueueOptions::maxInFlight): a small
    // file's upload is three round trips, and fewer threads would leave the link idle.
    size_t transferThreads = 16;
};

class ExtensionContext : public std::enable_shared_from_this<ExtensionContext> {
public:
    ExtensionContext(fp::Domain domain, ExtensionOptions options);
    ExtensionContext(const ExtensionContext&) = delete;
    ExtensionContext& operator=(const ExtensionContext&) = delete;

    const fp::Domain& domain() const { return domain_; }

    // The cached client, built from the stored configuration on first need; notConfigured
    // when none is stored. Replaced when another account is stored (config.json changed and
    // reads differently), so that a new token takes effect without a restart.
    Result<std::shared_ptr<DriveAPI>> client();

    // The domain's manager, or null when the platform cannot give one.
    std::shared_ptr<fp::DomainManager> manager() const;

    // Logs `subject` + " failed: " + the error's text and returns fpError of it. `subject`
    // names the operation and its item, e.g. "fetch f:12", "create Report.pdf".
    fp::Error reportFailure(std::string_view subject, const Error& error) const;

    // On a 409 "stale" refusal: logs that `label` waits for the host to catch up (with the seen
    // cursor) and signals the working set; otherwise does nothing. Blocks on the host call.
    void catchUpIfStale(const Error& error, std::string_view label) const;

    // The server folder behind a parent identifier: the drive root for the root container,
    // the id of a "d:" identifier, else absent.
    static std::optional<int64_t> parentFolderId(const fp::ItemIdentifier& identifier);

    // base + " (" + device + " conflicted copy " + YYYY-MM-DD + ")" + "." + ext, dated today
    // in the local time zone by the context's clock; device "Mac" when not configured.
    std::string conflictName(std::string_view name);

    // The chunk length uploads use now, as last learnt from the server (the default before);
    // never asks the server.
    int64_t chunkSize();

    // The chunk length is asked of "/me" once and then kept for kChunkSizeMaxAge: asked before
    // every transfer, it cost a round trip per file. A transfer that fails the way a changed
    // chunk length would make it fail asks again at once (refreshChunkSize).
    static constexpr std::chrono::minutes kChunkSizeMaxAge{5};
    // Asks "/me" when the chunk length was never learnt or is older than kChunkSizeMaxAge,
    // storing it in the client; a failure changes nothing (it is asked again next time).
    void ensureChunkSize(DriveAPI& api);
    // Asks "/me" now; true when the chunk length it gives differs from the one the client had,
    // so that what failed with the old one may be tried once more.
    bool refreshChunkSize(DriveAPI& api);
    // An answer of "/me" asked for another reason (the working set's anchor): its chunk length
    // is stored and counts as freshly learnt.
    void noteMe(DriveAPI& api, const MeResponse& me);
    // Whether `error` is how a transfer fails when its chunk length is not the server's: an
    // upload refused as a bad request, a download that does not match its fingerprint.
    static bool mayBeChunkSizeMismatch(const Error& error);

    // An upload with the chunk length kept, tried once more when its refusal says the server cuts
    // at another length now; the file it makes is noted among those reported.
    Result<SyncItem> upload(DriveAPI& api, const UploadArguments& arguments);

    // The files last reported to the host, for fetches that need no look-up first.
    ReportedFiles& reportedFiles() { return reported_; }

    // Runs `task` on a pool as one operation of the client (an OperationScope of its own);
    // false when the extension is shutting down (the task is dropped and the caller answers
    // its callback itself).
    [[nodiscard]] bool runInteractive(std::function<void()> task);
    [[nodiscard]] bool runTransfer(std::function<void()> task);

    // Stops accepting work, finishes everything queued and joins the pools. Called by the
    // extension's destructor, never from a pool thread.
    void shutdown();

    // config.json's inode, size and modification time (all zero while WN_DRIVE_CONFIG_JSON
    // holds the account): when it differs, the stored account is read again.
    struct ConfigStamp {
        uint64_t inode = 0;
        int64_t size = 0;
        int64_t modifiedNs = 0;
        bool operator==(const ConfigStamp&) const = default;
    };

private:
    const fp::Domain domain_;
    const std::shared_ptr<fp::DomainService> domainService_;
    const std::shared_ptr<Clock> clock_;

    std::mutex apiMutex_;
    std::shared_ptr<DriveAPI> cachedAPI_;
    std::optional<ConfigStamp> cachedStamp_;  // config.json as cachedAPI_ was built or checked from
    // When the chunk length was last learnt (the steady clock's count), 0 before: it belongs
    // to the one cached client, which is never replaced.
    std::atomic<int64_t> chunkSizeLearntAt_{0};
    ReportedFiles reported_;

    TaskPool interactive_;
    TaskPool transfers_;
};

}  // namespace wendra
