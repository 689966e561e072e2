// The status verb: one line per domain with what its host reports of local changes not yet
// taken by the provider (the host rewrites the domain's status file as its queue changes).
#include <signal.h>

#include <cerrno>

#include "Verb.h"
#include "manager/FileOps.h"
#include "manager/LocalDomainService.h"

namespace fpctl {

namespace {

nlohmann::json statusOf(const fp::Locations& locations, const fp::DomainRecord& domain) {
    nlohmann::json line = {{"domain", domain.identifier}, {"displayName", domain.displayName},
                           {"enabled", domain.userEnabled}, {"running", false}, {"pending", nullptr},
                           {"lastError", nullptr}};
    auto text = fp::detail::readSmallFile(locations.dataFolder(domain.identifier) + "/status.json", 65536);
    if (!text || !*text) return line;  // never served on this machine
    const auto status = nlohmann::json::parse(**text, nullptr, false);
    if (!status.is_object()) return line;
    for (const char* key : {"pending", "parked", "lastError", "retryInSeconds"})
        if (status.contains(key)) line[key] = status[key];
    // The counts stay meaningful when the host is gone: they are what it left queued.
    if (status.contains("pid") && status["pid"].is_number_integer()) {
        const auto pid = status["pid"].get<int64_t>();
        line["running"] = pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    }
    return line;
}

int showStatus(const std::vector<std::string>& args) {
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

const VerbRegistration statusVerb({"status", "[ID]", showStatus});

}  // namespace

}  // namespace fpctl
