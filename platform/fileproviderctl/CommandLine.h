// The command line of fileproviderctl: one parser for every verb, so an option means the same
// to every verb and may stand before or after the verb. A verb states which options it takes;
// the parser refuses the others. Pure functions over plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/framework/ThumbnailProviding.h"

namespace fpctl {

// Every option the tool knows.
enum class Option { provider, domain, container, folder, contents, type, name, parent, baseVersion, size, cancelAfter };

// The options given, each at most once, and the words after the verb in their order.
struct Options {
    std::vector<std::string> positional;
    std::optional<std::string> provider;  // a plug-in path, instead of the domain's registered one
    std::optional<std::string> domain;    // absent: the only registered domain
    std::optional<std::string> container;
    bool folder = false;
    std::optional<std::string> contents;  // as given, relative to the working directory
    std::optional<std::string> type;
    std::optional<std::string> name;
    std::optional<std::string> parent;
    std::optional<std::string> baseVersion;
    std::optional<fp::Size> size;
    std::optional<int64_t> cancelAfter;
};

struct CommandLine {
    std::string verb;
    Options options;
};

// Why a command line was refused: a one-line reason, and the verb whose usage to show (empty
// when no verb was recognised).
struct UsageError {
    std::string reason;
    std::string verb;
};

// The options `verb` takes, or absent when there is no such verb.
using OptionsOfVerb = std::function<std::optional<std::vector<Option>>(const std::string& verb)>;

// The first word that is not an option or an option's value is the verb; the words after it
// are its arguments. Refuses an unknown or repeated option, one without its value or with a
// malformed value (--size WxH, --cancel-after N), a missing or unknown verb, and an option the
// verb does not take.
std::variant<CommandLine, UsageError> parseCommandLine(const std::vector<std::string>& args,
                                                       const OptionsOfVerb& optionsOf);

}  // namespace fpctl
