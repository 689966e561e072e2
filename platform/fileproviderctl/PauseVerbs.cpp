// pause [ID], resume [ID]: holds back or lets go the syncing of one domain, or of every
// registered one. The setting is written here (so that it holds from the host's next start
// when none runs) and the running host is told to take it up at once.
#include "platform/fileproviderctl/Verb.h"
#include "platform/manager/HostProtocol.h"
#include "platform/manager/HostSettings.h"
#include "platform/manager/LocalDomainService.h"

namespace fpctl {

namespace {

int setPaused(const std::string& verb, bool paused, const Options& options) {
    const auto& args = options.positional;
    if (args.size() > 1) return reportUsage(verb);
    auto locations = fp::Locations::fromEnvironment();
    if (!locations) return reportError(locations.error());
    fp::LocalDomainService service(*locations);
    int code = kExitError;
    service.getDomains([&](fp::Expected<std::vector<fp::DomainRecord>> domains) {
        if (!domains) {
            code = reportError(domains.error());
            return;
        }
        std::vector<std::string> chosen;
        for (const auto& d : *domains)
            if (args.empty() || d.identifier == args[0]) chosen.push_back(d.identifier);
        if (!args.empty() && chosen.empty()) {
            code = reportError(fp::noSuchItemError("No domain " + args[0] + " is registered."));
            return;
        }
        nlohmann::json done = nlohmann::json::array();
        for (const auto& id : chosen) {
            if (auto set = fp::setSyncPaused(*locations, id, paused); !set) {
                code = reportError(set.error());
                return;
            }
            auto told = fp::sendToHost(locations->socketPath, fp::HostRequest{paused ? fp::HostOp::pause : fp::HostOp::resume, id, ""});
            if (!told) {
                code = reportError(told.error());
                return;
            }
            done.push_back(id);
        }
        printJSON({{"ok", true}, {"paused", paused}, {"domains", std::move(done)}});
        code = kExitOK;
    });
    return code;
}

const VerbRegistration pauseVerb({"pause", "[ID]", {}, [](const Options& o) { return setPaused("pause", true, o); }});
const VerbRegistration resumeVerb({"resume", "[ID]", {}, [](const Options& o) { return setPaused("resume", false, o); }});

}  // namespace

}  // namespace fpctl
