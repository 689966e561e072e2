// Item: the properties the host reads of one item. Providers implement it with immutable
// objects shared as ItemPtr, so the host may read them on any thread and keep them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/framework/ItemCapabilities.h"
#include "platform/framework/ItemIdentifier.h"
#include "platform/framework/ItemVersion.h"
#include "platform/framework/UTType.h"

namespace fp {

using Date = std::chrono::system_clock::time_point;
// Flags the host may test, e.g. to decide which custom actions to offer.
using UserInfo = std::map<std::string, bool>;

class Item {
public:
    virtual ~Item();

    virtual ItemIdentifier itemIdentifier() const = 0;
    // The root container is its own parent.
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual std::string filename() const = 0;
    virtual ItemCapabilities capabilities() const = 0;
    virtual ItemVersion itemVersion() const = 0;

    // Absent unless the item reports it; a template from the host may not know its type.
    virtual std::optional<UTType> contentType() const { return std::nullopt; }
    virtual std::optional<int64_t> documentSize() const { return std::nullopt; }
    virtual std::optional<Date> creationDate() const { return std::nullopt; }
    virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
    virtual std::optional<UserInfo> userInfo() const { return std::nullopt; }
};

using ItemPtr = std::shared_ptr<const Item>;

}  // namespace fp
