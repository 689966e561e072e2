// The per-user registry of domains, domains.json in the state root. Reads need no lock
// (the file is only ever replaced whole); every change runs under an exclusive flock of
// domains.lock, so concurrent processes never lose each other's changes. Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/manager/DomainRecord.h"
#include "platform/framework/Expected.h"
#include "platform/manager/Locations.h"

namespace fp {

class DomainRegistry {
public:
    explicit DomainRegistry(Locations locations) : locations_(std::move(locations)) {}

    // The registered domains in registration order; no registry file means none. A file
    // that cannot be understood is an error (Cocoa 259), never an empty list.
    Expected<std::vector<DomainRecord>> read() const;

    // Runs `body` with the current list while holding the lock. When it yields true the
    // list is written back atomically; when it fails nothing is written. Other state-root
    // files (a domain's folder, its pending requests) are changed inside `body` so they
    // stay consistent with the registry.
    [[nodiscard]] Expected<void> update(const std::function<Expected<bool>(std::vector<DomainRecord>&)>& body) const;

    const Locations& locations() const { return locations_; }

    // {"domains":[{"identifier":..,"displayName":..,"providerPath":..,"userEnabled":..}]}, compact.
    static std::string encode(const std::vector<DomainRecord>& domains);
    static Expected<std::vector<DomainRecord>> decode(const std::string& text, const std::string& path);

private:
    Locations locations_;
};

}  // namespace fp
