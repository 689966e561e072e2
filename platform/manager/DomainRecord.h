// A file-provider domain as the registry records it, and how it may be removed.
// Plain value types, freely copied between threads.
#pragma once

#include <optional>
#include <string>

#include "platform/framework/Domain.h"
#include "platform/framework/Error.h"
#include "platform/framework/Expected.h"

namespace fp {

struct DomainRecord {
    std::string identifier;    // matched exactly; also names the domain's state folder
    std::string displayName;   // the user-visible root is $HOME/<displayName>
    std::string providerPath;  // absolute path of the provider plug-in (.so)
    bool userEnabled = true;

    bool operator==(const DomainRecord&) const = default;

    // The domain as a provider sees it.
    Domain domain() const { return Domain{identifier, displayName}; }
};

enum class RemoveMode {
    removeAll,              // the domain's local data is deleted
    preserveDirtyUserData,  // the domain's data folder is moved aside and its location returned
};

// Why the identifier cannot name a domain (empty, ".", "..", "/", control characters, not
// UTF-8, too long), or success when it can.
[[nodiscard]] Expected<void> validateIdentifier(const std::string& identifier);
// Checks every field of a domain about to be registered.
[[nodiscard]] Expected<void> validateDomain(const DomainRecord& domain);

}  // namespace fp
