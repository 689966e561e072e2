// Deleting files and folders on the server. Not written yet: every call is refused.
#include "FileProviderExtension.h"

namespace wendra {

std::shared_ptr<fp::Progress> FileProviderExtension::deleteItem(const fp::ItemIdentifier&, fp::ItemVersion,
                                                                fp::DeleteItemOptions, ErrorCompletion completion) {
    auto progress = fp::Progress::make(1);
    completion(fp::noSuchItemError("Deleting items is not available yet."));
    progress->setCompletedUnitCount(1);
    return progress;
}

}  // namespace wendra
