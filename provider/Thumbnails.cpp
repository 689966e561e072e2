// Server-made thumbnails. Not written yet: every item is answered without an image.
#include "FileProviderExtension.h"

namespace wendra {

std::shared_ptr<fp::Progress> FileProviderExtension::fetchThumbnails(
    std::vector<fp::ItemIdentifier> itemIdentifiers, fp::Size, PerThumbnailCompletion perThumbnail,
    std::function<void(std::optional<fp::Error>)> completion) {
    auto progress = fp::Progress::make(static_cast<int64_t>(itemIdentifiers.size()));
    for (const auto& identifier : itemIdentifiers) {
        perThumbnail(identifier, std::nullopt, fp::noSuchItemError("Thumbnails are not available yet."));
        progress->setCompletedUnitCount(progress->completedUnitCount() + 1);
    }
    completion(std::nullopt);
    return progress;
}

}  // namespace wendra
