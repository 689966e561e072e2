// fileproviderctl: the developer's window onto the file-provider platform.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <variant>

#include "platform/fileproviderctl/Verb.h"

namespace fpctl {

namespace {

// The verbs by name.
std::map<std::string, Verb>& table() {
    // A local static is built on the first call, so a VerbRegistration in another source file can
    // add its verb during static initialisation, whatever order the files are initialised in.
    static std::map<std::string, Verb> verbs;
    return verbs;
}

}  // namespace

VerbRegistration::VerbRegistration(Verb verb) {
    // The key is copied out first because the verb, name included, is moved into the table on the
    // next line.
    const std::string name = verb.name;
    // emplace leaves an existing entry alone, so of two verbs with the same name the one
    // registered first stays.
    table().emplace(name, std::move(verb));
}

std::vector<Option> providerOptionsAnd(std::vector<Option> more) {
    std::vector<Option> options = {Option::provider, Option::domain};
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

void printJSON(const nlohmann::json& value) {
    // An indent of -1 keeps the value on one line. Bytes that are not valid UTF-8, possible in
    // file names, become the replacement character; the default handler would throw, even out of
    // the catch block in main that reports through here.
    const std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

int reportError(const fp::Error& error) {
    printJSON({{"error", {{"domain", error.domain}, {"code", error.code}, {"description", error.localizedDescription()}}}});
    return kExitError;
}

std::string usageText(const std::string& verb) {
    std::string text = "usage:\n";
    for (const auto& [name, v] : table()) {
        // An empty name selects every verb, in the map's alphabetical order; an unregistered name
        // selects none and leaves just the heading. For "status" the line reads "fileproviderctl
        // status [ID|PATH]", indented by two spaces.
        if (verb.empty() || verb == name) text += "  fileproviderctl " + name + (v.usage.empty() ? "" : " " + v.usage) + "\n";
    }
    return text;
}

int reportUsage(const std::string& verb) {
    std::fputs(usageText(verb).c_str(), stderr);
    return kExitUsage;
}

}  // namespace fpctl

int main(int argc, char** argv) {
    // Asked for, the usage is the answer: on standard output, and a success.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(("Inspects and drives the file-provider domains of this user (see fileproviderctl(1)).\n" +
                    fpctl::usageText({})).c_str(), stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("fileproviderctl " WENDRA_VERSION "\n", stdout);
        return 0;
    }
    // The parser gets the registered verbs through this callback: the options of a known name, or
    // nullopt for a name that is not in the table.
    const auto parsed = fpctl::parseCommandLine(
        std::vector<std::string>(argv + 1, argv + argc), [](const std::string& name) -> std::optional<std::vector<fpctl::Option>> {
            const auto& verbs = fpctl::table();
            const auto found = verbs.find(name);
            if (found == verbs.end()) return std::nullopt;
            return found->second.options;
        });
    if (const auto* refused = std::get_if<fpctl::UsageError>(&parsed)) {
        std::fputs(("fileproviderctl: " + refused->reason + "\n").c_str(), stderr);
        return fpctl::reportUsage(refused->verb);
    }
    const auto& line = std::get<fpctl::CommandLine>(parsed);
    try {
        // at throws for a missing name where operator[] would insert a verb with an empty run; the
        // handler below would report that too.
        return fpctl::table().at(line.verb).run(line.options);
    } catch (const std::exception& e) {
        // A library failure the verb did not expect still ends in a clear error.
        fp::Error error;
        error.domain = fp::kCocoaErrorDomain;
        error.code = fp::CocoaErrorCode::fileWriteUnknown;
        // Without this entry the description would fall back to the standard words of the code,
        // "The file could not be saved."
        error.userInfo[fp::kLocalizedDescriptionKey] = e.what();
        return fpctl::reportError(error);
    }
}
