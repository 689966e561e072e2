// Verbs over the domain registry: domains, enable ID, disable ID.
#include "platform/fileproviderctl/Verb.h"
#include "platform/manager/DomainRegistry.h"
#include "platform/manager/LocalDomainService.h"

namespace fpctl {

namespace {

int listDomains(const Options& options) {
    if (!options.positional.empty()) return reportUsage("domains");
    fp::LocalDomainService service;
    // The callback overwrites this through a reference and the value is read right after the call,
    // so the code relies on the callback running before getDomains returns. If it has not run, the
    // verb exits with an error.
    int code = kExitError;
    service.getDomains([&](fp::Expected<std::vector<fp::DomainRecord>> domains) {
        if (!domains) {
            code = reportError(domains.error());
            return;
        }
        // encode yields JSON text; parsing it again lets printJSON write it as one compact line
        // like every other result.
        printJSON(nlohmann::json::parse(fp::DomainRegistry::encode(*domains)));
        code = kExitOK;
    });
    return code;
}

// Serves both enable and disable: `enabled` selects the action, while `verb` serves only to pick
// the usage text.
int setEnabled(const std::string& verb, bool enabled, const Options& options) {
    const auto& args = options.positional;
    if (args.size() != 1) return reportUsage(verb);
    fp::LocalDomainService service;
    int code = kExitError;
    service.setUserEnabled(args[0], enabled, [&](fp::Expected<void> set) {
        if (!set) {
            code = reportError(set.error());
            return;
        }
        printJSON({{"ok", true}});
        code = kExitOK;
    });
    return code;
}

const VerbRegistration domainsVerb({"domains", "", {}, listDomains});
const VerbRegistration enableVerb({"enable", "ID", {}, [](const Options& o) { return setEnabled("enable", true, o); }});
const VerbRegistration disableVerb({"disable", "ID", {}, [](const Options& o) { return setEnabled("disable", false, o); }});

}  // namespace

}  // namespace fpctl
