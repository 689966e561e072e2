// The verbs of fileproviderctl. Each verb lives in its own source file and registers itself
// with a static VerbRegistration, naming the options it takes; main parses the command line
// once for all of them and looks verbs up by name. Registration happens before main runs,
// single-threaded; afterwards the table is only read.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fileproviderctl/CommandLine.h"
#include "platform/framework/Error.h"

namespace fpctl {

// Exit codes of every verb.
inline constexpr int kExitOK = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;

struct Verb {
    std::string name;
    std::string usage;  // the arguments and options, e.g. "ID [--domain ID]"
    std::vector<Option> options;  // the options the verb takes
    // Runs with the parsed command line and returns the exit code.
    std::function<int(const Options& options)> run;
};

class VerbRegistration {
public:
    explicit VerbRegistration(Verb verb);
};

// How the usage of a verb that loads a provider ends.
inline constexpr const char* kProviderUsage = "[--provider PATH] [--domain ID]";
// The options every verb that loads a provider takes (--provider, --domain), then `more`.
std::vector<Option> providerOptionsAnd(std::vector<Option> more = {});

// Writes one line of compact JSON to standard output.
void printJSON(const nlohmann::json& value);
// Prints {"error":{"domain":D,"code":N,"description":T}} and returns kExitError.
int reportError(const fp::Error& error);
// Prints the usage of `verb` (or of the tool) to standard error and returns kExitUsage.
int reportUsage(const std::string& verb = {});

}  // namespace fpctl
