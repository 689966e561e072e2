/*
 * Turns the argument words into a verb and typed options in one left-to-right pass, driven by a
 * table that says which options consume the next word. Each recognised option is checked for
 * repetition, then its value is converted and stored at once. Whether the verb accepts those
 * options is decided after the loop, because an option may stand before the verb. The first
 * failure ends the parse with a UsageError, and the partly filled result is dropped.
 */
#include "platform/fileproviderctl/CommandLine.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace fpctl {

namespace {

struct OptionSpec {
    const char* name;
    Option option;
    // When true, the parser consumes the next word as the value, even one that starts with "--":
    // "--name --folder" sets the name to "--folder".
    bool takesValue;
};

constexpr OptionSpec kOptions[] = {
    {"--provider", Option::provider, true},   {"--domain", Option::domain, true},
    {"--container", Option::container, true}, {"--folder", Option::folder, false},
    {"--contents", Option::contents, true},   {"--type", Option::type, true},
    {"--name", Option::name, true},           {"--parent", Option::parent, true},
    {"--base-version", Option::baseVersion, true}, {"--size", Option::size, true},
    {"--cancel-after", Option::cancelAfter, true},
};

// The match is exact, so "--size=1x2" is not found. The pointer refers to the static table and
// stays valid, which lets the parser compare specs by address.
const OptionSpec* findOption(std::string_view name) {
    for (const auto& spec : kOptions)
        if (name == spec.name) return &spec;
    return nullptr;
}

// "WxH" with non-negative decimal sides, e.g. 256x128 or 127.5x64.
std::optional<fp::Size> parseSize(const std::string& text) {
    // Splits at the first x: "256x128" gives 256 and 128, while "1x2x3" leaves "2x3" as the
    // height, which the full-length check below refuses.
    const auto x = text.find('x');
    if (x == std::string::npos) return std::nullopt;
    auto side = [](std::string_view part) -> std::optional<double> {
        double value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The end check refuses trailing text, and !(value >= 0) refuses NaN as well as negatives,
        // since every comparison with NaN is false.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() || !(value >= 0)) return std::nullopt;
        return value;
    };
    const auto width = side(std::string_view(text).substr(0, x));
    const auto height = side(std::string_view(text).substr(x + 1));
    if (!width || !height) return std::nullopt;
    return fp::Size{*width, *height};
}

std::optional<int64_t> parseCount(const std::string& text) {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12" gives 12; "12s" stops before the s and is refused, and a number too large for int64_t
    // is refused through ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// Stores `value` for `option`; false when the value is malformed.
bool store(Option option, const std::string& value, Options& out) {
    switch (option) {
        case Option::provider: out.provider = value; return true;
        case Option::domain: out.domain = value; return true;
        case Option::container: out.container = value; return true;
        case Option::folder: out.folder = true; return true;
        case Option::contents: out.contents = value; return true;
        case Option::type: out.type = value; return true;
        case Option::name: out.name = value; return true;
        case Option::parent: out.parent = value; return true;
        case Option::baseVersion: out.baseVersion = value; return true;
        // A malformed value leaves the optional empty, and the false returned here makes the
        // parser refuse the whole command line.
        case Option::size: out.size = parseSize(value); return out.size.has_value();
        case Option::cancelAfter: out.cancelAfter = parseCount(value); return out.cancelAfter.has_value();
    }
    return false;
}

}  // namespace

std::variant<CommandLine, UsageError> parseCommandLine(const std::vector<std::string>& args,
                                                       const OptionsOfVerb& optionsOf) {
    CommandLine line;
    // Kept in the order given, so the check after the loop names the first option the verb does
    // not take.
    std::vector<const OptionSpec*> given;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (!word.starts_with("--")) {
            if (line.verb.empty()) line.verb = word;
            else line.options.positional.push_back(word);
            continue;
        }
        const OptionSpec* spec = findOption(word);
        // Errors inside the loop carry the verb seen so far, which may still be empty and has not
        // yet been looked up.
        if (!spec) return UsageError{"unknown option " + word, line.verb};
        if (std::find(given.begin(), given.end(), spec) != given.end())
            return UsageError{"option " + word + " given twice", line.verb};
        given.push_back(spec);
        std::string value;
        if (spec->takesValue) {
            if (i + 1 >= args.size()) return UsageError{"option " + word + " needs a value", line.verb};
            value = args[++i];
        }
        if (!store(spec->option, value, line.options))
            return UsageError{"malformed value for " + word + ": " + value, line.verb};
    }
    if (line.verb.empty()) return UsageError{"no verb given", {}};
    const auto accepted = optionsOf(line.verb);
    if (!accepted) return UsageError{"unknown verb " + line.verb, {}};
    for (const OptionSpec* spec : given) {
        if (std::find(accepted->begin(), accepted->end(), spec->option) == accepted->end())
            return UsageError{line.verb + " takes no option " + spec->name, line.verb};
    }
    return line;
}

}  // namespace fpctl
