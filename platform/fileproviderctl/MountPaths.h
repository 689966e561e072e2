// Paths inside a domain's folder (its mount, $HOME/<display name>), resolved to the domain and
// to the item the host shows there, so that a file manager can name items by path. The host
// answers each item's identifier and sync state as extended attributes of the file. Plain
// functions over the file system; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/framework/Expected.h"
#include "platform/manager/DomainRecord.h"
#include "platform/manager/Locations.h"

namespace fpctl {

// Whether a command-line word names a path rather than an identifier: it holds a slash, or
// something of that name exists in the working folder.
bool namesPath(const std::string& word);

// The domain whose folder holds `path` (the folder itself included), compared by whole path
// components once both are resolved; an error that says so when none does.
fp::Expected<fp::DomainRecord> domainHolding(const std::string& path, const fp::Locations& locations,
                                             const std::vector<fp::DomainRecord>& domains);

struct ItemAtPath {
    fp::DomainRecord domain;
    std::string path;                       // resolved
    std::optional<std::string> identifier;  // absent until the provider has taken the item
    std::string state;                      // the state's word (see the host's ItemState)
    std::optional<std::string> reason;      // why a change was refused
};

// The item at `path`, as the host serving its domain answers it. Fails when the path is in no
// domain's folder, or the host does not serve that folder.
fp::Expected<ItemAtPath> itemAtPath(const std::string& path, const fp::Locations& locations,
                                    const std::vector<fp::DomainRecord>& domains);

}  // namespace fpctl
