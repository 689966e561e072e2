// background-readers [add NAME... | remove NAME... | default]: the programs (thumbnailers,
// indexers, crawlers) whose reads of a file only on the server fail instead of downloading it.
// Kept in fileproviderd.json; a running host takes the list up within a second.
#include <algorithm>

#include "platform/fileproviderctl/Verb.h"
#include "platform/manager/HostSettings.h"
#include "platform/manager/ManagerErrors.h"

namespace fpctl {

namespace {

int backgroundReaders(const Options& options) {
    const auto& args = options.positional;
    auto locations = fp::Locations::fromEnvironment();
    if (!locations) return reportError(locations.error());
    auto settings = fp::readHostSettings(*locations);
    if (args.empty()) {
        if (!settings) return reportError(settings.error());
        printJSON({{"backgroundReaders", settings->readers()}, {"set", settings->backgroundReaders.has_value()}});
        return kExitOK;
    }
    // A damaged file is replaced by the setting asked for.
    fp::HostSettings changed = settings ? *settings : fp::HostSettings{};
    std::vector<std::string> readers = changed.readers();
    const std::string& action = args[0];
    const std::vector<std::string> names(args.begin() + 1, args.end());
    if (action == "default") {
        if (!names.empty()) return reportUsage("background-readers");
        changed.backgroundReaders.reset();
    } else if (action == "add" || action == "remove") {
        if (names.empty()) return reportUsage("background-readers");
        for (const std::string& name : names) {
            if (name.empty() || name.front() == ' ' || name.size() > 255)
                return reportError(fp::invalidValueError("\"" + name + "\" is not a program name."));
            const auto at = std::find(readers.begin(), readers.end(), name);
            if (action == "add" && at == readers.end()) readers.push_back(name);
            if (action == "remove" && at != readers.end()) readers.erase(at);
        }
        changed.backgroundReaders = readers;
    } else {
        return reportUsage("background-readers");
    }
    if (auto written = fp::writeHostSettings(*locations, changed); !written) return reportError(written.error());
    printJSON({{"ok", true}, {"backgroundReaders", changed.readers()}, {"appliesFrom", "now: a running fileproviderd takes it up within a second"}});
    return kExitOK;
}

const VerbRegistration readersVerb({"background-readers", "[add NAME... | remove NAME... | default]", {}, backgroundReaders});

}  // namespace

}  // namespace fpctl
