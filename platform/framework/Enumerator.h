// Enumeration: the host asks an Enumerator for a container's items, for the changes since a
// sync anchor, and for the current anchor; answers go to observers the host passes as
// shared_ptr so they outlive asynchronous work. Observers may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/Error.h"
#include "platform/framework/Item.h"
#include "platform/framework/ItemIdentifier.h"

namespace fp {

// Opaque byte strings chosen by the provider.
using SyncAnchor = std::string;
using Page = std::string;

// The page the host asks for first; the provider picks the sort order it can serve.
inline constexpr const char* kInitialPageSortedByDate = "NSFileProviderInitialPageSortedByDate";
inline constexpr const char* kInitialPageSortedByName = "NSFileProviderInitialPageSortedByName";

// One listing: any number of didEnumerate calls, then exactly one finish call.
class EnumerationObserver {
public:
    virtual ~EnumerationObserver();
    virtual void didEnumerate(std::vector<ItemPtr> items) = 0;
    // No next page means the listing is complete.
    virtual void finishEnumeratingUpTo(std::optional<Page> nextPage) = 0;
    virtual void finishEnumeratingWithError(Error error) = 0;
};

// One change page: any number of didUpdate / didDeleteItemsWithIdentifiers calls, then
// exactly one finish call.
class ChangeObserver {
public:
    virtual ~ChangeObserver();
    virtual void didUpdate(std::vector<ItemPtr> items) = 0;
    virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
    // `anchor` is where the next request continues; `moreComing` asks the host to call again
    // at once.
    virtual void finishEnumeratingChanges(SyncAnchor anchor, bool moreComing) = 0;
    virtual void finishEnumeratingWithError(Error error) = 0;
};

class Enumerator {
public:
    virtual ~Enumerator();
    virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
    virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) = 0;
    // Called exactly once; no anchor when the provider cannot tell.
    virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) = 0;
    // The host no longer uses this enumerator; work already started still finishes.
    virtual void invalidate() = 0;
};

}  // namespace fp
