// The status verb: one line per domain with what its host reports of local changes not yet
// taken by the provider and every item it keeps back, with its path and the reason (the host
// rewrites the domain's status file as its queue changes), and what is kept on this device:
// the pinned items, the downloads still waiting and those that failed, with why. Given a path
// in a domain's folder instead, the sync state of that one item, as its host answers it.
#include <signal.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>

#include "platform/fileproviderctl/MountPaths.h"
#include "platform/fileproviderctl/Verb.h"
#include "platform/manager/FileOps.h"
#include "platform/manager/HostSettings.h"
#include "platform/manager/LocalDomainService.h"

namespace fpctl {

namespace {

// "2027-01-04T13:50:00Z" as seconds since the epoch, or absent.
std::optional<time_t> parseIsoTime(const std::string& text) {
    if (text.empty()) return std::nullopt;
    struct tm t {};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return ::timegm(&t);
}

// The local time of day (or date and time, when not today) the user reads.
std::string localTime(time_t at, time_t now) {
    struct tm a {}, n {};
    if (::localtime_r(&at, &a) == nullptr || ::localtime_r(&now, &n) == nullptr) return "?";
    char text[32];
    const bool today = a.tm_year == n.tm_year && a.tm_yday == n.tm_yday;
    if (::strftime(text, sizeof text, today ? "%H:%M" : "%Y-%m-%d %H:%M", &a) == 0) return "?";
    return text;
}

int64_t intOf(const nlohmann::json& j, const char* key) {
    return j.contains(key) && j[key].is_number_integer() ? j[key].get<int64_t>() : 0;
}
std::string textOf(const nlohmann::json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

std::string changesText(int64_t n) { return n == 1 ? "1 change" : std::to_string(n) + " changes"; }
// "1 change waits", "3 changes wait".
std::string changesWait(int64_t n) { return changesText(n) + (n == 1 ? " waits" : " wait"); }

// What the status says, in a sentence: online or not and since when, why (the provider's own
// words), what waits on this computer and when the next try is.
std::string summaryOf(const nlohmann::json& line, time_t now) {
    if (!(line.contains("running") && line["running"].is_boolean() && line["running"].get<bool>())) {
        const int64_t pending = intOf(line, "pending");
        return pending > 0 ? "Not running: " + changesWait(pending) + " on this computer until it starts again."
                           : "Not running.";
    }
    const int64_t pending = intOf(line, "pending");
    const int64_t parked = intOf(line, "parked");
    const int64_t waiting = pending - parked;
    const std::string state = textOf(line, "connection");
    std::string text;
    const auto since = parseIsoTime(textOf(line, "connectionSince"));
    const std::string sinceText = since ? " since " + localTime(*since, now) : "";
    const std::string reason = textOf(line, "connectionReason");
    if (state == "signInNeeded") {
        text = "Sign-in needed" + sinceText + (reason.empty() ? "" : ": " + reason) + ". ";
        text += waiting > 0 ? changesWait(waiting) + " on this computer until the account is signed in again."
                            : "Nothing waits on this computer; sign in again to keep the drive in step.";
    } else if (state == "offline") {
        text = "Offline" + sinceText + (reason.empty() ? "" : ": " + reason) + ". ";
        text += waiting > 0 ? changesWait(waiting) + " on this computer." : "No change waits on this computer.";
    } else {
        text = waiting > 0 ? "Online: " + changesText(waiting) + " going to the server." : "Online: up to date.";
    }
    if (parked > 0) text += " " + changesText(parked) + " kept back (see keptBack).";
    if (state != "online") {
        if (const auto next = parseIsoTime(textOf(line, "nextTry"))) {
            const auto in = std::max<int64_t>(0, static_cast<int64_t>(*next - now));
            text += in == 0 ? " Trying again now." : " Next try in " + std::to_string(in) + " s.";
        }
    }
    return text;
}

nlohmann::json statusOf(const fp::Locations& locations, const fp::DomainRecord& domain) {
    nlohmann::json line = {{"domain", domain.identifier}, {"displayName", domain.displayName},
                           {"enabled", domain.userEnabled}, {"running", false}, {"pending", nullptr},
                           {"lastError", nullptr}, {"paused", fp::syncPaused(locations, domain.identifier)}};
    // What is kept on this device, and what keeping it still takes.
    auto pinning = fp::detail::readSmallFile(locations.dataFolder(domain.identifier) + "/pinning.json", 4 << 20);
    if (pinning && *pinning) {
        auto kept = nlohmann::json::parse(**pinning, nullptr, false);
        if (kept.is_object()) {
            const std::string mount = locations.home + "/" + domain.displayName;
            const auto full = [&](const nlohmann::json& p) {
                return p.is_string() ? nlohmann::json(p.get<std::string>().empty() ? mount : mount + "/" + p.get<std::string>())
                                     : nlohmann::json(nullptr);
            };
            if (kept.contains("pinned") && kept["pinned"].is_array())
                for (auto& p : kept["pinned"]) p = full(p);
            if (kept.contains("failed") && kept["failed"].is_array())
                for (auto& f : kept["failed"])
                    if (f.is_object() && f.contains("path")) f["path"] = full(f["path"]);
            line["keptOnDevice"] = std::move(kept);
        }
    }
    auto text = fp::detail::readSmallFile(locations.dataFolder(domain.identifier) + "/status.json", 4 << 20);
    if (!text || !*text) return line;  // never served on this machine
    const auto status = nlohmann::json::parse(**text, nullptr, false);
    if (!status.is_object()) return line;
    for (const char* key : {"pending", "parked", "lastError", "retryInSeconds", "toSend", "toFetch", "transfers",
                            "connection", "connectionSince", "connectionReason", "connectionError", "nextTry"})
        if (status.contains(key)) line[key] = status[key];
    if (status.contains("waiting") && status["waiting"].is_array()) {
        nlohmann::json waiting = nlohmann::json::array();
        for (const auto& entry : status["waiting"]) {
            if (!entry.is_object()) continue;
            nlohmann::json item = {{"change", textOf(entry, "change")}};
            if (entry.contains("path") && entry["path"].is_string())
                item["path"] = locations.home + "/" + domain.displayName + "/" + entry["path"].get<std::string>();
            else if (entry.contains("identifier"))
                item["identifier"] = entry["identifier"];
            waiting.push_back(std::move(item));
        }
        line["waiting"] = std::move(waiting);
    }
    // Every item kept back, where the user finds it: in the mount, or as a copy.
    if (status.contains("keptBack") && status["keptBack"].is_array()) {
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& entry : status["keptBack"]) {
            if (!entry.is_object()) continue;
            nlohmann::json item = {{"reason", entry.contains("reason") ? entry["reason"] : nlohmann::json(nullptr)}};
            if (entry.contains("path") && entry["path"].is_string())
                item["path"] = locations.home + "/" + domain.displayName + "/" + entry["path"].get<std::string>();
            else if (entry.contains("copy") && entry["copy"].is_string())
                item["path"] = entry["copy"];
            else if (entry.contains("identifier"))
                item["identifier"] = entry["identifier"];
            kept.push_back(std::move(item));
        }
        line["keptBack"] = std::move(kept);
    }
    // The counts stay meaningful when the host is gone: they are what it left queued.
    if (status.contains("pid") && status["pid"].is_number_integer()) {
        const auto pid = status["pid"].get<int64_t>();
        line["running"] = pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    }
    // A host that is gone cannot say whether it is online.
    if (!line["running"].get<bool>())
        for (const char* key : {"connection", "connectionSince", "connectionReason", "connectionError", "nextTry"})
            line.erase(key);
    line["summary"] = summaryOf(line, ::time(nullptr));
    return line;
}

// {"path","domain","id","state","reason"}: id null until the provider has the item, reason
// null unless the state is "refused".
int itemStatus(const std::string& path, const fp::Locations& locations, const std::vector<fp::DomainRecord>& domains) {
    const auto item = itemAtPath(path, locations, domains);
    if (!item) return reportError(item.error());
    printJSON({{"path", item->path},
               {"domain", item->domain.identifier},
               {"id", item->identifier ? nlohmann::json(*item->identifier) : nlohmann::json(nullptr)},
               {"state", item->state},
               {"reason", item->reason ? nlohmann::json(*item->reason) : nlohmann::json(nullptr)}});
    return kExitOK;
}

int showStatus(const Options& options) {
    const auto& args = options.positional;
    if (args.size() > 1) return reportUsage("status");
    auto locations = fp::Locations::fromEnvironment();
    if (!locations) return reportError(locations.error());
    fp::LocalDomainService service(*locations);
    int code = kExitError;
    service.getDomains([&](fp::Expected<std::vector<fp::DomainRecord>> domains) {
        if (!domains) {
            code = reportError(domains.error());
            return;
        }
        bool found = args.empty();
        const bool domainNamed = !args.empty() && std::any_of(domains->begin(), domains->end(), [&](const auto& d) {
            return d.identifier == args[0];
        });
        if (!args.empty() && !domainNamed && namesPath(args[0])) {
            code = itemStatus(args[0], *locations, *domains);
            return;
        }
        for (const auto& domain : *domains) {
            if (!args.empty() && domain.identifier != args[0]) continue;
            found = true;
            auto line = statusOf(*locations, domain);
            if (!line.contains("summary")) line["summary"] = summaryOf(line, ::time(nullptr));
            printJSON(line);
        }
        if (!found) {
            code = reportError(fp::noSuchItemError("No domain " + args[0] + " is registered."));
            return;
        }
        code = kExitOK;
    });
    return code;
}

const VerbRegistration statusVerb({"status", "[ID|PATH]", {}, showStatus});

}  // namespace

}  // namespace fpctl
