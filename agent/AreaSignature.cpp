#include "agent/AreaSignature.h"

#include <algorithm>
#include <vector>

namespace wendra {

std::string areaSignature(const RootsResponse& roots) {
    std::string signature = "areas";
    for (const Root& root : roots.roots) {
        if (root.drive.value_or(false)) {
            signature = "drive:" + std::to_string(root.folder.id);
            break;
        }
    }
    // Text order on purpose: the stored signatures must stay comparable across versions.
    std::vector<std::string> ids;
    ids.reserve(roots.roots.size());
    for (const Root& root : roots.roots) ids.push_back(std::to_string(root.folder.id));
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) signature += "," + id;
    return signature;
}

}  // namespace wendra
