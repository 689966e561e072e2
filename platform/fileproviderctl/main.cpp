// fileproviderctl: the developer's window onto the file-provider platform.
#include <cstdio>
#include <map>
#include <memory>

#include "platform/fileproviderctl/Verb.h"

namespace fpctl {

namespace {

std::map<std::string, Verb>& table() {
    static std::map<std::string, Verb> verbs;
    return verbs;
}

}  // namespace

VerbRegistration::VerbRegistration(Verb verb) {
    const std::string name = verb.name;
    table().emplace(name, std::move(verb));
}

std::vector<Verb> registeredVerbs() {
    std::vector<Verb> verbs;
    for (const auto& [name, verb] : table()) verbs.push_back(verb);
    return verbs;
}

void printJSON(const nlohmann::json& value) {
    const std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

int reportError(const fp::Error& error) {
    printJSON({{"error", {{"domain", error.domain}, {"code", error.code}, {"description", error.localizedDescription()}}}});
    return kExitError;
}

int reportUsage(const std::string& verb) {
    std::string text = "usage:\n";
    for (const auto& [name, v] : table()) {
        if (verb.empty() || verb == name) text += "  fileproviderctl " + name + (v.usage.empty() ? "" : " " + v.usage) + "\n";
    }
    std::fputs(text.c_str(), stderr);
    return kExitUsage;
}

}  // namespace fpctl

int main(int argc, char** argv) {
    if (argc < 2) return fpctl::reportUsage();
    const auto& verbs = fpctl::registeredVerbs();
    for (const auto& verb : verbs) {
        if (verb.name == argv[1]) {
            try {
                return verb.run(std::vector<std::string>(argv + 2, argv + argc));
            } catch (const std::exception& e) {
                // A library failure the verb did not expect still ends in a clear error.
                fp::Error error;
                error.domain = fp::kCocoaErrorDomain;
                error.code = fp::CocoaErrorCode::fileWriteUnknown;
                error.userInfo[fp::kLocalizedDescriptionKey] = e.what();
                return fpctl::reportError(error);
            }
        }
    }
    return fpctl::reportUsage();
}
