// The status verb: one line per domain with what its host reports of local changes not yet
// taken by the provider and every item it keeps back, with its path and the reason (the host
// rewrites the domain's status file as its queue changes), and what is kept on this device:
// the pinned items, the downloads still waiting and those that failed, with why. Given a path
// in a domain's folder instead, the sync state of that one item, as its host answers it.
#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "platform/fileproviderctl/MountPaths.h"
#include "platform/fileproviderctl/Verb.h"
#include "platform/manager/FileOps.h"
#include "platform/manager/HostSettings.h"
#include "platform/manager/LocalDomainService.h"

namespace fpctl {

namespace {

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
    for (const char* key : {"pending", "parked", "lastError", "retryInSeconds", "toSend", "toFetch", "transfers"})
        if (status.contains(key)) line[key] = status[key];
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
            printJSON(statusOf(*locations, domain));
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
