// Opening a domain's replica when its database file is damaged. A damaged replica that holds
// no change still to be sent is only a copy of what the provider has: it is set aside and a
// fresh one is listed again from the provider. One that may hold unsent changes is never
// replaced: it stays where it is and the error says what to do. Every step is logged.
// Free functions; call before anything else uses the replica's files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/framework/Expected.h"
#include "platform/host/store/Replica.h"

namespace fp::host {

// Opens the replica at `path` (Replica::open). When that fails and the file is damaged (not a
// database, or failing its integrity check), the file and its journal files are renamed to
// "<path>.damaged-<UTC time>" and a fresh replica is opened, provided its queue of changes
// reads as empty, or it cannot be read at all and `contentsFolder` (the bytes written locally)
// holds no file. Otherwise, and for any failure that is not damage, the error is returned;
// for damage it names the file and how to start over. `domain` prefixes the log lines.
Expected<std::unique_ptr<Replica>> openReplicaRecovering(const std::filesystem::path& path, const std::string& rootName,
                                                         const std::filesystem::path& contentsFolder,
                                                         std::string_view domain);

}  // namespace fp::host
