// The verbs of fileproviderctl. Each verb lives in its own source file and registers itself
// with a static VerbRegistration; main looks verbs up by name. Registration happens before
// main runs, single-threaded; afterwards the table is only read.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/framework/Error.h"

namespace fpctl {

// Exit codes of every verb.
inline constexpr int kExitOK = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;

struct Verb {
    std::string name;
    std::string usage;  // the arguments, e.g. "ID"
    // Runs with the arguments after the verb and returns the exit code.
    std::function<int(const std::vector<std::string>& args)> run;
};

class VerbRegistration {
public:
    explicit VerbRegistration(Verb verb);
};

// The registered verbs, sorted by name.
std::vector<Verb> registeredVerbs();

// Writes one line of compact JSON to standard output.
void printJSON(const nlohmann::json& value);
// Prints {"error":{"domain":D,"code":N,"description":T}} and returns kExitError.
int reportError(const fp::Error& error);
// Prints the usage of `verb` (or of the tool) to standard error and returns kExitUsage.
int reportUsage(const std::string& verb = {});

}  // namespace fpctl
