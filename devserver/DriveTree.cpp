/*
 * Finds the starting folder by path once, then descends depth first by item id, filling both maps
 * as it goes.
 */
#include "devserver/DriveTree.h"

#include <functional>

namespace wendra::devserver {

DriveTree readTree(DriveStore& drive, std::string_view folderPath) {
    DriveTree tree;
    const auto top = drive.find(folderPath);
    if (!top) return tree;
    std::function<void(int64_t, const std::string&)> walk = [&](int64_t id, const std::string& prefix) {
        const auto reply = drive.children(id);
        // A refused listing ends only this branch: a subfolder keeps the "/" entry made before the
        // descent, and its siblings are still read.
        if (!reply.ok()) return;
        for (const auto& item : reply.body["items"]) {
            const std::string path = prefix + item["name"].get<std::string>();
            const int64_t itemId = item["id"].get<int64_t>();
            if (item["type"] == "folder") {
                tree.byPath[path] = std::string("/");  // not `= "/"`: g++ 12 at -O3 misreads it as an overlapping copy
                walk(itemId, path + "/");
            } else {
                const std::string bytes = drive.contentOf(itemId).value_or("<unreadable>");
                tree.byPath[path] = bytes;
                tree.filesById[itemId] = bytes;
            }
        }
    };
    // With the empty prefix, b.txt in subfolder a gets the key "a/b.txt"; the starting folder
    // itself gets no entry.
    walk((*top)["id"].get<int64_t>(), "");
    return tree;
}

}  // namespace wendra::devserver
