// Deleting files and folders on the server. A file goes only if the server still holds the
// version the user saw, a folder only if nothing below it changed since the seen cursor; the
// server's refusals become rejected deletions, top-level folders are never deleted, and an
// item the server no longer has counts as deleted.
#include "provider/DriveID.h"
#include "provider/DriveItem.h"
#include "core/DriveShared.h"
#include "provider/ErrorMapping.h"
#include "provider/FileProviderExtension.h"
#include "provider/Mutation.h"

namespace wendra {

namespace {

// The server's refusals and a missing item are answers here, not failures.
void deleteFailed(const ExtensionContext& context, const std::string& identifier, const Error& error,
                  mutation::DeleteAnswer& answer) {
    if (const auto* e = error.as<DriveAPIError>()) {
        if (e->isHTTP(409)) {
            const auto cursor = DriveShared::seenCursor();
            DriveShared::log("delete " + identifier + " refused: changed elsewhere since cursor " +
                             (cursor ? std::to_string(*cursor) : "?"));
            answer.fail(fp::deletionRejectedError());
            return;
        }
        if (e->isHTTP(404)) {
            answer.success();
            return;
        }
    }
    answer.fail(context.reportFailure("delete " + identifier, error));
}

void removeItem(ExtensionContext& context, const std::string& identifier, const fp::ItemVersion& baseVersion,
            mutation::DeleteAnswer& answer) {
    auto api = context.client();
    if (!api) return deleteFailed(context, identifier, api.error(), answer);
    DriveAPI& client = **api;

    const auto parsed = DriveID::parse(identifier);
    if (!parsed) {
        answer.fail(fp::deletionRejectedError());
        return;
    }

    if (parsed->type == "file") {
        std::string shownName = identifier;
        // Only for the log line: a failed look-up does not stop the deletion.
        if (auto current = client.item("file", parsed->id); current && current->name) shownName = *current->name;
        auto deleted = client.deleteFile(parsed->id, DriveItem::versionId(baseVersion));
        if (!deleted) return deleteFailed(context, identifier, deleted.error(), answer);
        DriveShared::log("deleted " + shownName);
        answer.success();
        return;
    }

    auto folder = client.item("folder", parsed->id);
    if (!folder) return deleteFailed(context, identifier, folder.error(), answer);
    if (folder->type == "folder" && !folder->parent_id) {
        // The Studio folder and the projects' top folders are not the user's to delete.
        answer.fail(fp::deletionRejectedError());
        return;
    }
    auto deleted = client.deleteFolder(parsed->id, DriveShared::seenCursor());
    if (!deleted) return deleteFailed(context, identifier, deleted.error(), answer);
    DriveShared::log("deleted folder " + folder->name.value_or(identifier));
    answer.success();
}

}  // namespace

std::shared_ptr<fp::Progress> FileProviderExtension::deleteItem(const fp::ItemIdentifier& identifier,
                                                                fp::ItemVersion baseVersion, fp::DeleteItemOptions,
                                                                ErrorCompletion completion) {
    auto progress = fp::Progress::make(1);
    auto answer = std::make_shared<mutation::DeleteAnswer>(std::move(completion), progress);
    auto task = [context = context_, identifier, baseVersion = std::move(baseVersion), answer] {
        mutation::runTask(
            *answer, [&] { removeItem(*context, identifier, baseVersion, *answer); },
            [&](const Error& error) { answer->fail(context->reportFailure("delete " + identifier, error)); });
    };
    mutation::start(*answer, [&](auto&& t) { return context_->runInteractive(t); }, std::move(task));
    return progress;
}

}  // namespace wendra
