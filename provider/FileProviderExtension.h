// FileProviderExtension: the drive's provider, created by the host for one domain and called
// for everything it wants of the drive. Every call returns at once (with a progress where it
// has a callback) and does its work as a task on the shared pools; every callback runs exactly
// once, on any thread. The host owns the object; its destructor waits for running and queued
// work, whose callbacks still run. Enumerators reach the shared context only weakly.
//
// Each group of operations lives in its own source file: Extension.cpp (start, look-up,
// enumerators), FetchContents.cpp, Create.cpp, Modify.cpp, Delete.cpp, CustomActions.cpp,
// Thumbnails.cpp. Shared routines are on ExtensionContext (ExtensionContext.h) and in
// ErrorMapping.h.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "provider/ExtensionContext.h"
#include "platform/framework/CustomActionProviding.h"
#include "platform/framework/Domain.h"
#include "platform/framework/ReplicatedExtension.h"
#include "platform/framework/ThumbnailProviding.h"

namespace wendra {

class FileProviderExtension final : public fp::ReplicatedExtension,
                                    public fp::CustomActionProviding,
                                    public fp::ThumbnailProviding {
public:
    // Logs "extension started for domain " + identifier.
    explicit FileProviderExtension(fp::Domain domain);
    FileProviderExtension(fp::Domain domain, ExtensionOptions options);
    ~FileProviderExtension() override;
    FileProviderExtension(const FileProviderExtension&) = delete;
    FileProviderExtension& operator=(const FileProviderExtension&) = delete;

    // Does nothing; running tasks continue.
    void invalidate() override;

    // Progress of 1 unit. The root container and "projects" answer at once without the server.
    std::shared_ptr<fp::Progress> itemForIdentifier(const fp::ItemIdentifier& identifier,
                                                    ItemCompletion completion) override;
    // Never null; an unusable container fails when it is enumerated.
    std::shared_ptr<fp::Enumerator> enumeratorForContainerItemIdentifier(const fp::ItemIdentifier& container) override;

    // Progress of 100 units; runs on the transfer pool.
    std::shared_ptr<fp::Progress> fetchContents(const fp::ItemIdentifier& identifier,
                                                std::optional<fp::ItemVersion> requestedVersion,
                                                FetchContentsCompletion completion) override;
    // The same; `observer` learns of the download file and of every piece written to it.
    std::shared_ptr<fp::Progress> fetchContentsObserved(const fp::ItemIdentifier& identifier,
                                                        std::optional<fp::ItemVersion> requestedVersion,
                                                        std::shared_ptr<fp::FetchObserver> observer,
                                                        FetchContentsCompletion completion) override;

    // Progress of 1 unit each. The host's digests of the contents, when blocks of the upload
    // chunk length, spare reading the file to fingerprint it.
    std::shared_ptr<fp::Progress> createItem(fp::ItemPtr itemTemplate, fp::ItemFields fields,
                                             std::optional<std::filesystem::path> contents,
                                             fp::CreateItemOptions options, ItemChangeCompletion completion) override;
    std::shared_ptr<fp::Progress> modifyItem(fp::ItemPtr item, fp::ItemVersion baseVersion, fp::ItemFields changedFields,
                                             std::optional<std::filesystem::path> contents,
                                             fp::ModifyItemOptions options, ItemChangeCompletion completion) override;
    std::optional<int64_t> contentBlockLength() override { return context_->chunkSize(); }
    std::shared_ptr<fp::Progress> createItemWithDigests(fp::ItemPtr itemTemplate, fp::ItemFields fields,
                                                        std::optional<std::filesystem::path> contents,
                                                        std::optional<fp::ContentDigests> digests,
                                                        fp::CreateItemOptions options, ItemChangeCompletion completion) override;
    std::shared_ptr<fp::Progress> modifyItemWithDigests(fp::ItemPtr item, fp::ItemVersion baseVersion,
                                                        fp::ItemFields changedFields,
                                                        std::optional<std::filesystem::path> contents,
                                                        std::optional<fp::ContentDigests> digests,
                                                        fp::ModifyItemOptions options, ItemChangeCompletion completion) override;
    std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier& identifier, fp::ItemVersion baseVersion,
                                             fp::DeleteItemOptions options, ErrorCompletion completion) override;

    // Progress of 1 unit.
    std::shared_ptr<fp::Progress> performAction(const fp::ActionIdentifier& actionIdentifier,
                                                std::vector<fp::ItemIdentifier> itemIdentifiers,
                                                std::function<void(fp::Expected<void>)> completion) override;

    // Progress of one unit per identifier.
    std::shared_ptr<fp::Progress> fetchThumbnails(std::vector<fp::ItemIdentifier> itemIdentifiers,
                                                  fp::Size requestedSize, PerThumbnailCompletion perThumbnail,
                                                  std::function<void(fp::Expected<void>)> completion) override;

    fp::CustomActionProviding* customActions() override { return this; }
    fp::ThumbnailProviding* thumbnails() override { return this; }

    // The shared state and routines, for the operations and for tests.
    const std::shared_ptr<ExtensionContext>& context() const { return context_; }

private:
    std::shared_ptr<ExtensionContext> context_;
};

}  // namespace wendra
