// Creating folders and files on the server from the host's template: the parent must be a
// server folder, names travel in composed form, a file whose name is taken is kept under a
// conflicted-copy name, and a folder whose name is taken is the host's filename collision.
#include "provider/DriveItem.h"
#include "core/DriveShared.h"
#include "provider/ErrorMapping.h"
#include "provider/FileProviderExtension.h"
#include "provider/Mutation.h"
#include "platform/framework/UTType.h"

namespace wendra {

namespace {

// A template without a content type counts as a file, so it goes down the upload path of create.
bool isFolderTemplate(const fp::Item& itemTemplate) {
    const auto type = itemTemplate.contentType();
    return type && (*type == fp::UTType::folder() || type->conforms(fp::UTType::folder()));
}

// Only a 409 whose body names the conflict "exists" means the name is taken. A 409 for another
// reason, or one without a body, stays an ordinary failure.
bool nameTaken(const Error& error) {
    const auto* e = error.as<DriveAPIError>();
    return e && e->isHTTP(409) && e->body && e->conflict() == "exists";
}

// Runs inside the task and settles the answer once on each path, either with the item the server
// returned or with an error. Contents given along with a folder template are ignored.
void create(ExtensionContext& context, const fp::Item& itemTemplate, const std::optional<std::filesystem::path>& contents,
            const std::optional<KnownFingerprint>& known, mutation::ChangeAnswer& answer) {
    const std::string filename = itemTemplate.filename();
    // The host's error is built first and handed over last, after the context has had the chance
    // to catch up when the error shows stale state.
    const auto report = [&](const Error& error) {
        const fp::Error failure = context.reportFailure("create " + filename, error);
        context.catchUpIfStale(error, "create " + filename);
        answer.fail(failure);
    };

    auto api = context.client();
    if (!api) return report(api.error());
    DriveAPI& client = **api;
    context.ensureChunkSize(client);

    // Without a server folder as parent the request ends here, before anything is sent to create
    // the item.
    const auto parent = ExtensionContext::parentFolderId(itemTemplate.parentItemIdentifier());
    if (!parent) return report(extensionError(fp::fileWriteNoPermissionError("Put things inside the drive.")));
    // The composed name is used for the request and for the conflict name; the host's own spelling
    // appears only in failure reports.
    const std::string name = mutation::composed(filename);

    if (isFolderTemplate(itemTemplate)) {
        auto folder = client.createFolder(*parent, name, DriveShared::seenCursor());
        if (folder) {
            DriveShared::log("created folder " + name);
            answer.item(DriveItem::make(std::move(folder).value()));
        } else if (nameTaken(folder.error())) {
            answer.fail(fp::filenameCollisionError());
        } else {
            report(folder.error());
        }
        return;
    }

    // An absent path is refused, while a path to an empty file passes this test.
    if (!contents) return report(extensionError(fp::noSuchItemError()));
    auto uploaded = context.upload(client, mutation::knowing(mutation::newFileUpload(*contents, parent, name, DriveShared::seenCursor()), known));
    if (uploaded) {
        DriveShared::log("uploaded new " + name);
        answer.item(DriveItem::make(std::move(uploaded).value()));
        return;
    }
    // Only a taken name leads on to the copy; a 500, say, ends here.
    if (!nameTaken(uploaded.error())) return report(uploaded.error());

    // The seen cursor already proved stale enough to collide; the copy goes up without it.
    const std::string copyName = context.conflictName(name);
    // The contents are the same, so the known fingerprint is attached again. There is one such
    // attempt: if the copy's name is taken too, that error is reported.
    auto copy = context.upload(client, mutation::knowing(mutation::newFileUpload(*contents, parent, copyName), known));
    if (!copy) return report(copy.error());
    DriveShared::log("name taken \u2014 uploaded " + name + " as " + copyName);
    answer.item(DriveItem::make(std::move(copy).value()));
}

}  // namespace

std::shared_ptr<fp::Progress> FileProviderExtension::createItem(fp::ItemPtr itemTemplate, fp::ItemFields fields,
                                                                std::optional<std::filesystem::path> contents,
                                                                fp::CreateItemOptions options, ItemChangeCompletion completion) {
    return createItemWithDigests(std::move(itemTemplate), fields, std::move(contents), std::nullopt, options,
                                 std::move(completion));
}

std::shared_ptr<fp::Progress> FileProviderExtension::createItemWithDigests(fp::ItemPtr itemTemplate, fp::ItemFields,
                                                                           std::optional<std::filesystem::path> contents,
                                                                           std::optional<fp::ContentDigests> digests,
                                                                           fp::CreateItemOptions,
                                                                           ItemChangeCompletion completion) {
    auto progress = fp::Progress::make(1);
    auto answer = std::make_shared<mutation::ChangeAnswer>(std::move(completion), progress);
    // No task is started for a null template, so the answer is finished by hand.
    if (!itemTemplate) {
        answer->fail(fp::noSuchItemError());
        answer->finish();
        return progress;
    }
    // Chooses the queue below: a file with contents runs as a transfer, while a folder, or a file
    // that lacks contents, runs as an interactive task.
    const bool uploads = contents.has_value() && !isFolderTemplate(*itemTemplate);
    // Captures by value, because the task may run after this call has returned the progress.
    auto task = [context = context_, itemTemplate, contents, known = mutation::knownFingerprint(digests), answer] {
        mutation::runTask(
            *answer, [&] { create(*context, *itemTemplate, contents, known, *answer); },
            [&](const Error& error) { answer->fail(context->reportFailure("create " + itemTemplate->filename(), error)); });
    };
    mutation::start(
        *answer, [&](auto&& t) { return uploads ? context_->runTransfer(t) : context_->runInteractive(t); },
        std::move(task));
    return progress;
}

}  // namespace wendra
