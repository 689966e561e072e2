// Renames, moves and new contents. Not written yet: every call is refused.
#include "FileProviderExtension.h"

namespace wendra {

std::shared_ptr<fp::Progress> FileProviderExtension::modifyItem(fp::ItemPtr, fp::ItemVersion, fp::ItemFields,
                                                                std::optional<std::filesystem::path>,
                                                                fp::ModifyItemOptions, ItemChangeCompletion completion) {
    auto progress = fp::Progress::make(1);
    completion(nullptr, fp::ItemFields(), false, fp::noSuchItemError("Changing items is not available yet."));
    progress->setCompletedUnitCount(1);
    return progress;
}

}  // namespace wendra
