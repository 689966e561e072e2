// Renames, moves and new contents. Metadata goes first, in one request under the seen cursor;
// new contents are uploaded against the version the edit was based on. An edit the server
// refuses because the file changed there survives as a conflicted copy next to it; an edit of
// a file that is gone (refused as "gone", or already missing when looked up) is uploaded anew
// where the host still shows it.
#include "provider/DriveID.h"
#include "provider/DriveItem.h"
#include "core/DriveShared.h"
#include "provider/ErrorMapping.h"
#include "provider/FileProviderExtension.h"
#include "provider/Mutation.h"

namespace wendra {

namespace {

struct Change {
    fp::ItemPtr item;
    fp::ItemVersion baseVersion;
    fp::ItemFields changedFields;
    std::optional<std::filesystem::path> contents;
    std::optional<KnownFingerprint> known;  // the fingerprint of `contents`, when the host took it
};

// True when the change carries new contents that will be uploaded (so the task belongs on the
// transfer pool). Folders and changes without a contents location upload nothing.
bool uploadsContents(const Change& change) {
    if (!change.changedFields.contains(fp::ItemFields::contents) || !change.contents) return false;
    const auto parsed = DriveID::parse(change.item->itemIdentifier());
    return parsed && parsed->type == "file";
}

class Modification {
public:
    Modification(ExtensionContext& context, const Change& change, mutation::ChangeAnswer& answer)
        : context_(context), change_(change), answer_(answer), filename_(change.item->filename()) {}

    void run() {
        auto api = context_.client();
        if (!api) return report(api.error());
        DriveAPI& client = **api;
        context_.ensureChunkSize(client);

        const auto parsed = DriveID::parse(change_.item->itemIdentifier());
        if (!parsed) return report(extensionError(fp::noSuchItemError()));
        const auto& fields = change_.changedFields;
        const bool renames = fields.contains(fp::ItemFields::filename) || fields.contains(fp::ItemFields::parentItemIdentifier);
        if (!renames && uploadsContents(change_)) return uploadContents(client, parsed->id);
        auto current = client.item(parsed->type, parsed->id);
        if (!current) {
            // A file deleted on the server while it was edited here: the edit must not go with it.
            const auto* e = current.error().as<DriveAPIError>();
            if (e && e->isHTTP(404) && uploadsContents(change_)) return uploadAnew(client);
            return report(current.error());
        }
        SyncItem latest = std::move(current).value();

        if (renames) {
            auto changed = changeMetadata(client, *parsed, latest);
            if (!changed) return report(changed.error());
            latest = std::move(changed).value();
        }

        if (fields.contains(fp::ItemFields::contents) && parsed->type == "file" && change_.contents) {
            auto uploaded = context_.upload(
                client,
                mutation::knowing(mutation::newVersionUpload(*change_.contents, parsed->id, DriveItem::versionId(change_.baseVersion)),
                                  change_.known));
            if (!uploaded) return resolveConflict(client, parsed->id, latest, uploaded.error());
            DriveShared::log("uploaded edit of " + uploaded->name.value_or("?") + " v" +
                             std::to_string(uploaded->version_number.value_or(0)));
            answer_.item(DriveItem::make(std::move(uploaded).value()));
            return;
        }
        answer_.item(DriveItem::make(std::move(latest)));
    }

    // New contents alone: the upload is checked against the base version by the server itself,
    // so the item is looked up only when the server refuses it (for a conflicted copy's name
    // and place), not before every save.
    void uploadContents(DriveAPI& client, int64_t fileId) {
        auto uploaded = context_.upload(
            client, mutation::knowing(mutation::newVersionUpload(*change_.contents, fileId, DriveItem::versionId(change_.baseVersion)),
                                      change_.known));
        if (uploaded) {
            DriveShared::log("uploaded edit of " + uploaded->name.value_or("?") + " v" +
                             std::to_string(uploaded->version_number.value_or(0)));
            answer_.item(DriveItem::make(std::move(uploaded).value()));
            return;
        }
        const auto* e = uploaded.error().as<DriveAPIError>();
        const bool refused = e && e->isHTTP(409) && e->body && (e->conflict() == "changed" || e->conflict() == "gone");
        if (!refused) return report(uploaded.error());
        if (e->conflict() == "gone") return uploadAnew(client);
        auto current = client.item("file", fileId);
        if (!current) {
            const auto* lookedUp = current.error().as<DriveAPIError>();
            if (lookedUp && lookedUp->isHTTP(404)) return uploadAnew(client);
            return report(current.error());
        }
        resolveConflict(client, fileId, *current, uploaded.error());
    }

    // Logs the failure, lets the host catch up on a stale view, and answers with the host's code.
    void report(const Error& error) {
        const fp::Error failure = context_.reportFailure("modify " + filename_, error);
        context_.catchUpIfStale(error, "modify " + filename_);
        answer_.fail(failure);
    }

private:
    Result<SyncItem> changeMetadata(DriveAPI& client, const DriveID::Parsed& parsed, const SyncItem& current) {
        const auto& fields = change_.changedFields;
        std::optional<std::string> newName;
        if (fields.contains(fp::ItemFields::filename)) newName = mutation::composed(filename_);
        std::optional<int64_t> newParent;
        if (fields.contains(fp::ItemFields::parentItemIdentifier)) {
            newParent = ExtensionContext::parentFolderId(change_.item->parentItemIdentifier());
            if (!newParent)
                return extensionError(fp::fileWriteNoPermissionError("Keep things inside Studio or a project folder."));
        }
        const std::string oldName = current.name.value_or(filename_);
        const auto cursor = DriveShared::seenCursor();
        auto changed = parsed.type == "folder" ? client.updateFolder(parsed.id, newName, newParent, cursor)
                                               : client.updateFile(parsed.id, newName, newParent, cursor);
        if (!changed) return changed;
        if (newName && !mutation::canonicallyEquivalent(*newName, oldName)) {
            DriveShared::log("renamed " + parsed.type + " " + oldName + " to " + *newName);
        } else {
            DriveShared::log("moved " + parsed.type + " " + changed->name.value_or(oldName));
        }
        return changed;
    }

    void resolveConflict(DriveAPI& client, int64_t fileId, const SyncItem& latest, const Error& error) {
        const auto* e = error.as<DriveAPIError>();
        const std::optional<std::string> conflict =
            e && e->isHTTP(409) && e->body ? e->conflict() : std::optional<std::string>();
        if (conflict == "changed") return keepAsConflictedCopy(client, fileId, latest);
        if (conflict == "gone") return uploadAnew(client);
        report(error);
    }

    // The server's version stays the file; the local edit becomes a new file beside it.
    void keepAsConflictedCopy(DriveAPI& client, int64_t fileId, const SyncItem& latest) {
        const std::string copyName = context_.conflictName(latest.name.value_or(filename_));
        auto copy = context_.upload(client, mutation::knowing(mutation::newFileUpload(*change_.contents, latest.parent_id, copyName), change_.known));
        if (!copy) return report(copy.error());
        DriveShared::log("conflict on " + latest.name.value_or("?") + " \u2014 kept local edit as " + copyName);
        auto fresh = client.item("file", fileId);
        if (!fresh) return report(fresh.error());
        answer_.item(DriveItem::make(std::move(fresh).value()), true);
    }

    // The file is gone on the server: its contents come back as a new file where the host
    // shows it, and the old item is reported as no longer existing.
    void uploadAnew(DriveAPI& client) {
        const auto parent = ExtensionContext::parentFolderId(change_.item->parentItemIdentifier());
        if (!parent) {
            answer_.fail(fp::noSuchItemError());
            return;
        }
        auto created = context_.upload(client, mutation::knowing(mutation::newFileUpload(*change_.contents, parent, filename_), change_.known));
        if (!created) return report(created.error());
        answer_.fail(fp::noSuchItemError());
    }

    ExtensionContext& context_;
    const Change& change_;
    mutation::ChangeAnswer& answer_;
    const std::string filename_;
};

}  // namespace

std::shared_ptr<fp::Progress> FileProviderExtension::modifyItem(fp::ItemPtr item, fp::ItemVersion baseVersion,
                                                                fp::ItemFields changedFields,
                                                                std::optional<std::filesystem::path> contents,
                                                                fp::ModifyItemOptions options, ItemChangeCompletion completion) {
    return modifyItemWithDigests(std::move(item), std::move(baseVersion), changedFields, std::move(contents), std::nullopt,
                                 options, std::move(completion));
}

std::shared_ptr<fp::Progress> FileProviderExtension::modifyItemWithDigests(fp::ItemPtr item, fp::ItemVersion baseVersion,
                                                                           fp::ItemFields changedFields,
                                                                           std::optional<std::filesystem::path> contents,
                                                                           std::optional<fp::ContentDigests> digests,
                                                                           fp::ModifyItemOptions,
                                                                           ItemChangeCompletion completion) {
    auto progress = fp::Progress::make(1);
    auto answer = std::make_shared<mutation::ChangeAnswer>(std::move(completion), progress);
    if (!item) {
        answer->fail(fp::noSuchItemError());
        answer->finish();
        return progress;
    }
    auto change = std::make_shared<const Change>(Change{std::move(item), std::move(baseVersion), changedFields, std::move(contents),
                                                            mutation::knownFingerprint(digests)});
    const bool uploads = uploadsContents(*change);
    auto task = [context = context_, change, answer] {
        std::optional<Modification> modification;
        mutation::runTask(
            *answer,
            [&] {
                modification.emplace(*context, *change, *answer);
                modification->run();
            },
            [&](const Error& error) {
                answer->fail(context->reportFailure("modify " + change->item->filename(), error));
            });
    };
    mutation::start(
        *answer, [&](auto&& t) { return uploads ? context_->runTransfer(t) : context_->runInteractive(t); },
        std::move(task));
    return progress;
}

}  // namespace wendra
