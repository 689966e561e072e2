// Context-menu actions handed to the companion app. Not written yet: every call is refused.
#include "FileProviderExtension.h"

namespace wendra {

std::shared_ptr<fp::Progress> FileProviderExtension::performAction(
    const fp::ActionIdentifier&, std::vector<fp::ItemIdentifier>, std::function<void(std::optional<fp::Error>)> completion) {
    auto progress = fp::Progress::make(1);
    completion(fp::noSuchItemError("Actions are not available yet."));
    progress->setCompletedUnitCount(1);
    return progress;
}

}  // namespace wendra
