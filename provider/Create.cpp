// Creating folders and files on the server. Not written yet: every call is refused.
#include "FileProviderExtension.h"

namespace wendra {

std::shared_ptr<fp::Progress> FileProviderExtension::createItem(fp::ItemPtr, fp::ItemFields,
                                                                std::optional<std::filesystem::path>,
                                                                fp::CreateItemOptions, ItemChangeCompletion completion) {
    auto progress = fp::Progress::make(1);
    completion(nullptr, fp::ItemFields(), false, fp::noSuchItemError("Creating items is not available yet."));
    progress->setCompletedUnitCount(1);
    return progress;
}

}  // namespace wendra
