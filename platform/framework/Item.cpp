#include "platform/framework/Item.h"

#include "platform/framework/ItemTemplate.h"

namespace fp {

// Out of line so the vtable and type information live in this library.
Item::~Item() = default;

ItemProperties ItemProperties::of(const Item& item) {
    return ItemProperties{
        .itemIdentifier = item.itemIdentifier(),
        .parentItemIdentifier = item.parentItemIdentifier(),
        .filename = item.filename(),
        .contentType = item.contentType(),
        .capabilities = item.capabilities(),
        .itemVersion = item.itemVersion(),
        .documentSize = item.documentSize(),
        .creationDate = item.creationDate(),
        .contentModificationDate = item.contentModificationDate(),
        .userInfo = item.userInfo(),
    };
}

}  // namespace fp
