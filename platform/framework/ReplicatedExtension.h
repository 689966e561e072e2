// ReplicatedExtension: the calls a host makes into a provider for one domain. Calls with a
// completion return at once and call it exactly once, from any thread. The host owns the
// extension (PluginLoader); the provider keeps alive whatever its asynchronous work needs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/framework/ContentDigests.h"
#include "platform/framework/Enumerator.h"
#include "platform/framework/Error.h"
#include "platform/framework/FetchObserver.h"
#include "platform/framework/Expected.h"
#include "platform/framework/Item.h"
#include "platform/framework/ItemFields.h"
#include "platform/framework/ItemIdentifier.h"
#include "platform/framework/ItemOptions.h"
#include "platform/framework/ItemVersion.h"
#include "platform/framework/Progress.h"

namespace fp {

class CustomActionProviding;
class ThumbnailProviding;

class ReplicatedExtension {
public:
    // item or absent, error or absent.
    using ItemCompletion = std::function<void(ItemPtr, std::optional<Error>)>;
    // Location of the downloaded contents (the host takes the file over), the item they
    // belong to, error.
    using FetchContentsCompletion =
        std::function<void(std::optional<std::filesystem::path>, ItemPtr, std::optional<Error>)>;
    // The item as now stored remotely, the fields the provider could not apply yet, whether
    // the host should fetch the contents again, error.
    using ItemChangeCompletion =
        std::function<void(ItemPtr, ItemFields remainingFields, bool shouldFetchContent, std::optional<Error>)>;
    // Success, or why the operation failed.
    using ErrorCompletion = std::function<void(Expected<void>)>;

    virtual ~ReplicatedExtension();

    // The host is done with the extension; work already started still finishes.
    virtual void invalidate() = 0;

    virtual std::shared_ptr<Progress> itemForIdentifier(const ItemIdentifier& identifier,
                                                        ItemCompletion completion) = 0;

    // An enumerator for a container (a folder, the root container or the working set). A null
    // result is reported by the host as noSuchItem.
    virtual std::shared_ptr<Enumerator> enumeratorForContainerItemIdentifier(const ItemIdentifier& container) = 0;

    virtual std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier,
                                                    std::optional<ItemVersion> requestedVersion,
                                                    FetchContentsCompletion completion) = 0;
    // The same, telling `observer` where the bytes land while they arrive. A provider that
    // cannot tell keeps this default, which fetches without a word to the observer.
    virtual std::shared_ptr<Progress> fetchContentsObserved(const ItemIdentifier& identifier,
                                                            std::optional<ItemVersion> requestedVersion,
                                                            std::shared_ptr<FetchObserver> observer,
                                                            FetchContentsCompletion completion) {
        (void)observer;
        return fetchContents(identifier, std::move(requestedVersion), std::move(completion));
    }

    // `contents` is a file the host keeps; the provider reads it before calling back.
    virtual std::shared_ptr<Progress> createItem(ItemPtr itemTemplate, ItemFields fields,
                                                 std::optional<std::filesystem::path> contents,
                                                 CreateItemOptions options, ItemChangeCompletion completion) = 0;

    virtual std::shared_ptr<Progress> modifyItem(ItemPtr item, ItemVersion baseVersion, ItemFields changedFields,
                                                 std::optional<std::filesystem::path> contents,
                                                 ModifyItemOptions options, ItemChangeCompletion completion) = 0;

    // A provider that fingerprints contents as the SHA-256 of fixed-length blocks may name the
    // block length; the host then hashes files as they are written and hands the digests over
    // through the two calls below when it still holds them. Answers at once, without I/O, from
    // any thread; the length may change (the host uses digests only of the length asked for).
    virtual std::optional<int64_t> contentBlockLength() { return std::nullopt; }
    // createItem and modifyItem with the digests of `contents`. A provider that does not use
    // them keeps these defaults, which drop the digests.
    virtual std::shared_ptr<Progress> createItemWithDigests(ItemPtr itemTemplate, ItemFields fields,
                                                            std::optional<std::filesystem::path> contents,
                                                            std::optional<ContentDigests> /*digests*/,
                                                            CreateItemOptions options, ItemChangeCompletion completion) {
        return createItem(std::move(itemTemplate), fields, std::move(contents), options, std::move(completion));
    }
    virtual std::shared_ptr<Progress> modifyItemWithDigests(ItemPtr item, ItemVersion baseVersion, ItemFields changedFields,
                                                            std::optional<std::filesystem::path> contents,
                                                            std::optional<ContentDigests> /*digests*/,
                                                            ModifyItemOptions options, ItemChangeCompletion completion) {
        return modifyItem(std::move(item), std::move(baseVersion), changedFields, std::move(contents), options,
                          std::move(completion));
    }

    virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, ItemVersion baseVersion,
                                                 DeleteItemOptions options, ErrorCompletion completion) = 0;

    // The optional services this extension offers, or null. Asked instead of dynamic_cast so
    // the answer does not depend on type information matching across the plug-in boundary.
    virtual CustomActionProviding* customActions() { return nullptr; }
    virtual ThumbnailProviding* thumbnails() { return nullptr; }
};

}  // namespace fp
