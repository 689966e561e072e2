// The agent's one-shot commands for the companion app: each returns the exit code and the
// JSON object to print, and leaves printing and exiting to the caller. Run on one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/DriveDomain.h"

namespace wendra {

enum class Command { configure, registerDomain, unregister, status, signal, wipe };

struct CommandOutput {
    int code = 0;
    nlohmann::json object;
};

// The command a first argument names; absent means "run as the background agent".
std::optional<Command> parseCommand(std::string_view firstArgument);

// Standard input larger than this is not a configuration.
inline constexpr size_t kMaxConfigInputBytes = 1 << 20;

// `input` is absent when standard input could not be read whole within the limit.
CommandOutput configure(const std::optional<std::string>& input);
CommandOutput registerCommand(DriveDomain& domain);
CommandOutput unregister(DriveDomain& domain);
CommandOutput status(DriveDomain& domain);
CommandOutput signalCommand(DriveDomain& domain);
CommandOutput wipeCommand(DriveDomain& domain);

}  // namespace wendra
