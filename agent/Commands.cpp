/*
 * Turns a command-line option into a command and carries it out against the stored configuration
 * and the drive's domain. The caller picks the function for the parsed command, and nothing is
 * kept here between calls: what lasts lives in DriveShared (configuration, seen cursor, log) and
 * in the DriveDomain passed in. registerCommand needs a configuration stored earlier, while
 * unregister and wipeCommand take the drive away again.
 */
#include "agent/Commands.h"

#include <cctype>

#include "agent/CursorWatcher.h"
#include "core/DriveShared.h"

namespace wendra {

namespace {

// Code 2 stands for unusable input, code 1 for a command that could not be carried out.
CommandOutput failure(int code, const std::string& error) {
    return {code, {{"ok", false}, {"error", error}}};
}

CommandOutput success() { return {0, {{"ok", true}}}; }

// Text from the companion app goes into a log line: control characters would let it forge
// or split lines, so they are shown as "?".
std::string loggable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The cast keeps bytes from 0x80 up positive, so UTF-8 text passes unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return out;
}

// "http://" or "https://" (in any case) followed by a host.
bool isWebAddress(const std::string& url) {
    std::string scheme;
    for (char c : url.substr(0, url.find("://"))) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto rest = url.find("://");
    if (rest == std::string::npos || (scheme != "http" && scheme != "https")) return false;
    const std::string host = url.substr(rest + 3);
    return !host.empty() && host[0] != '/' && host.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace

std::optional<Command> parseCommand(std::string_view a) {
    if (a == "--configure") return Command::configure;
    if (a == "--register") return Command::registerDomain;
    if (a == "--unregister") return Command::unregister;
    if (a == "--status") return Command::status;
    if (a == "--signal") return Command::signal;
    if (a == "--wipe") return Command::wipe;
    return std::nullopt;
}

CommandOutput configure(const std::optional<std::string>& input) {
    if (!input) return failure(2, "bad config");
    auto decoded = decodeDriveConfig(*input);
    if (!decoded) return failure(2, "bad config");
    const DriveConfig& config = *decoded;
    // Every request goes to this address with the token: only a web address will do.
    if (!isWebAddress(config.baseUrl)) return failure(2, "bad config: baseUrl must be an http:// or https:// address");

    // Read before saveConfig replaces it, or the comparison below would set the new configuration
    // against itself.
    const auto previous = DriveShared::loadConfig();
    if (auto saved = DriveShared::saveConfig(config); !saved) return failure(1, saved.error().text());

    // A new token on the same server counts as another account here, so the seen cursor is dropped
    // then as well.
    const bool sameAccount = previous && previous->baseUrl == config.baseUrl && previous->token == config.token;
    if (!sameAccount) DriveShared::setSeenCursor(std::nullopt);

    std::string line = "configured for " + loggable(config.accountEmail.value_or("?")) + " on " + loggable(config.device);
    if (config.appVersion) line += " (Tavrin " + loggable(*config.appVersion) + ")";
    DriveShared::log(line);
    return success();
}

CommandOutput registerCommand(DriveDomain& domain) {
    // A drive without an account would only fail every request.
    if (!DriveShared::loadConfig()) return failure(1, "no account is stored: sign in with wendra-drive-signin first");
    if (auto registered = domain.registerDomain(); !registered) return failure(1, registered.error().text());
    domain.signal();
    return {0, {{"ok", true}, {"folder", domain.folderPath().value_or("")}}};
}

CommandOutput unregister(DriveDomain& domain) {
    if (domain.isRegistered()) {
        // Returning here keeps the configuration when the removal fails, so the command can be
        // repeated.
        if (auto removed = domain.removeDomain(); !removed) return failure(1, removed.error().text());
    }
    DriveShared::clearConfig();
    DriveShared::log("domain removed");
    return success();
}

CommandOutput status(DriveDomain& domain) {
    const DomainState state = domain.state();
    // This answer has no "ok" field, and its code is 0 even when nothing is configured or
    // registered.
    return {0,
            {{"configured", DriveShared::loadConfig().has_value()},
             {"registered", state.registered},
             {"enabled", state.enabled},
             {"folder", domain.folderPath().value_or("")},
             {"log", DriveShared::logPath().string()}}};
}

CommandOutput signalCommand(DriveDomain& domain) {
    domain.signal();
    return success();
}

CommandOutput wipeCommand(DriveDomain& domain) {
    // The client needs the stored address and token, so it is built before wipe forgets the
    // account.
    if (auto config = DriveShared::loadConfig()) {
        auto api = CursorWatcher::defaultClientFactory()(*config);
        CursorWatcher(domain).wipe(*api);
    } else if (domain.isRegistered()) {
        (void)domain.removeDomain();  // a wipe without an account has nothing else to undo
    }
    return success();
}

}  // namespace wendra
