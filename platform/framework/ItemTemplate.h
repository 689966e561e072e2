// ItemTemplate: a concrete Item holding plain values, for hosts and tools that pass templates
// (a new item to create, an item with changed fields). Immutable after construction.
#pragma once

#include "platform/framework/Item.h"

namespace fp {

// Every member has a default, so designated initializers may name only what they set.
struct ItemProperties {
    ItemIdentifier itemIdentifier{};
    ItemIdentifier parentItemIdentifier = kRootContainerItemIdentifier;
    std::string filename{};
    std::optional<UTType> contentType{};
    ItemCapabilities capabilities = ItemCapabilities::reading | ItemCapabilities::writing |
                                    ItemCapabilities::reparenting | ItemCapabilities::renaming |
                                    ItemCapabilities::deleting;
    ItemVersion itemVersion{};
    std::optional<int64_t> documentSize{};
    std::optional<Date> creationDate{};
    std::optional<Date> contentModificationDate{};
    std::optional<UserInfo> userInfo{};

    // Every property of `item`, e.g. to change one field of an item the provider reported.
    static ItemProperties of(const Item& item);
};

class ItemTemplate final : public Item {
public:
    explicit ItemTemplate(ItemProperties properties) : p_(std::move(properties)) {}
    static ItemPtr make(ItemProperties properties) { return std::make_shared<const ItemTemplate>(std::move(properties)); }

    const ItemProperties& properties() const { return p_; }

    ItemIdentifier itemIdentifier() const override { return p_.itemIdentifier; }
    ItemIdentifier parentItemIdentifier() const override { return p_.parentItemIdentifier; }
    std::string filename() const override { return p_.filename; }
    ItemCapabilities capabilities() const override { return p_.capabilities; }
    ItemVersion itemVersion() const override { return p_.itemVersion; }
    std::optional<UTType> contentType() const override { return p_.contentType; }
    std::optional<int64_t> documentSize() const override { return p_.documentSize; }
    std::optional<Date> creationDate() const override { return p_.creationDate; }
    std::optional<Date> contentModificationDate() const override { return p_.contentModificationDate; }
    std::optional<UserInfo> userInfo() const override { return p_.userInfo; }

private:
    ItemProperties p_;
};

}  // namespace fp
