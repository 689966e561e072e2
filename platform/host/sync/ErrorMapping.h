// The one table that turns a provider's fp::Error into the errno a file-system call answers,
// and the logging of each such failure. Pure apart from the log; thread-safe.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/framework/Error.h"

namespace fp::host {

// The errno for an error a provider reported (EIO for anything the table does not name).
int errnoFor(const Error& error);
// The host gave up waiting for the provider (ETIMEDOUT).
Error providerSilentError(std::chrono::milliseconds waited);
// Logs "<operation> failed: <description> (<domain> <code>)" and returns errnoFor(error).
int reportError(std::string_view domain, std::string_view operation, const Error& error);

}  // namespace fp::host
