// CustomActionProviding: actions the user starts from the host's context menu, identified by
// the identifiers the provider declares. Same calling rules as ReplicatedExtension.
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

using ActionIdentifier = std::string;

class CustomActionProviding {
public:
    virtual ~CustomActionProviding();
    virtual std::shared_ptr<Progress> performAction(const ActionIdentifier& actionIdentifier,
                                                    std::vector<ItemIdentifier> itemIdentifiers,
                                                    std::function<void(Expected<void>)> completion) = 0;
};

}  // namespace fp
