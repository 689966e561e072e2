// DriveEnumerator: lists one container for the host and, for the working set, reports the
// server's change feed since a sync anchor (the decimal change cursor). Holds the extension's
// context only weakly: once the extension is gone every call fails as not configured. Calls
// return at once; the observer is answered exactly once from a pool thread (or at once when
// no server is needed). No state between calls but one flag: once the host invalidates the
// enumerator, the exchanges of its calls still running stop at once.
#pragma once

#include <atomic>
#include <memory>

#include "core/DriveAPI.h"
#include "provider/ExtensionContext.h"
#include "core/Result.h"
#include "platform/framework/Enumerator.h"

namespace wendra {

class DriveEnumerator final : public fp::Enumerator {
public:
    DriveEnumerator(fp::ItemIdentifier container, std::weak_ptr<ExtensionContext> context);

    const fp::ItemIdentifier& container() const { return container_; }

    void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override;
    void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) override;
    void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override;
    void invalidate() override { invalidated_->store(true); }

private:
    // The extension's client, or notConfigured when none is stored or the extension is gone.
    static Result<std::shared_ptr<DriveAPI>> api(const std::weak_ptr<ExtensionContext>& context);
    // Runs `task` on the extension's interactive pool; false when the extension is gone.
    bool run(std::function<void()> task) const;

    const fp::ItemIdentifier container_;
    const std::weak_ptr<ExtensionContext> context_;
    const std::shared_ptr<std::atomic<bool>> invalidated_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace wendra
