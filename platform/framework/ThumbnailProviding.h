// ThumbnailProviding: small images of items. perThumbnail runs once per requested identifier
// (any order, any thread), then completion runs once. Same calling rules as ReplicatedExtension.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/Error.h"
#include "platform/framework/Expected.h"
#include "platform/framework/ItemIdentifier.h"
#include "platform/framework/Progress.h"

namespace fp {

struct Size {
    double width = 0;
    double height = 0;
};

class ThumbnailProviding {
public:
    // The item, the encoded image bytes or none, error.
    using PerThumbnailCompletion =
        std::function<void(const ItemIdentifier&, std::optional<std::string> imageData, std::optional<Error>)>;

    virtual ~ThumbnailProviding();
    virtual std::shared_ptr<Progress> fetchThumbnails(std::vector<ItemIdentifier> itemIdentifiers, Size requestedSize,
                                                      PerThumbnailCompletion perThumbnail,
                                                      std::function<void(Expected<void>)> completion) = 0;
};

}  // namespace fp
