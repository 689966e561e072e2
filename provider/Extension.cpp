// Start, item look-up and enumerator creation.
#include "provider/DriveEnumerator.h"
#include "provider/DriveID.h"
#include "provider/DriveItem.h"
#include "core/DriveShared.h"
#include "provider/ErrorMapping.h"
#include "provider/FileProviderExtension.h"

namespace wendra {

FileProviderExtension::FileProviderExtension(fp::Domain domain) : FileProviderExtension(std::move(domain), {}) {}

FileProviderExtension::FileProviderExtension(fp::Domain domain, ExtensionOptions options)
    : context_(std::make_shared<ExtensionContext>(std::move(domain), std::move(options))) {
    DriveShared::log("extension started for domain " + context_->domain().identifier);
}

// Shutting down drains both pools, so queued tasks still answer their callbacks before destruction
// ends. It joins the pool threads, hence the last reference to the extension must not be released
// on one of them.
FileProviderExtension::~FileProviderExtension() { context_->shutdown(); }

// Stops nothing: running and queued work goes on until the destructor.
void FileProviderExtension::invalidate() {}

std::shared_ptr<fp::Progress> FileProviderExtension::itemForIdentifier(const fp::ItemIdentifier& identifier,
                                                                       ItemCompletion completion) {
    auto progress = fp::Progress::make(1);
    // The two virtual folders have no server record, so they are answered on the calling thread,
    // before this method returns.
    if (identifier == fp::kRootContainerItemIdentifier) {
        completion(DriveItem::root(), std::nullopt);
        return progress;
    }
    if (identifier == DriveID::projects) {
        completion(DriveItem::projects(), std::nullopt);
        return progress;
    }
    // Captures the context rather than this, so the task keeps what it needs alive by itself. The
    // completion is copied, which leaves the original usable below if the pool refuses the task.
    auto task = [context = context_, identifier, completion, progress] {
        // The inner lambda gathers the outcomes into one Result, so the completion is called at a
        // single place, with either an item or an error.
        auto answer = [&]() -> Result<SyncItem> {
            auto parsed = DriveID::parse(identifier);
            if (!parsed) return extensionError(fp::noSuchItemError());
            auto api = context->client();
            if (!api) return std::move(api).takeError();
            return (*api)->item(parsed->type, parsed->id);
        }();
        if (answer) {
            completion(DriveItem::make(std::move(answer).value()), std::nullopt);
        } else {
            completion(nullptr, fpError(answer.error()));
        }
        progress->setCompletedUnitCount(1);
    };
    // A refused task is dropped without running, so answering here cannot call the completion
    // twice.
    if (!context_->runInteractive(std::move(task))) completion(nullptr, fpError(DriveAPIError::notConfigured()));
    return progress;
}

std::shared_ptr<fp::Enumerator> FileProviderExtension::enumeratorForContainerItemIdentifier(
    const fp::ItemIdentifier& container) {
    // The enumerator receives the context as a weak pointer and therefore does not prolong its
    // life.
    return std::make_shared<DriveEnumerator>(container, context_);
}

}  // namespace wendra
