// The one command-line parser of fileproviderctl, and how a verb picks its domain.
#include <gtest/gtest.h>

#include "platform/fileproviderctl/CommandLine.h"
#include "platform/fileproviderctl/ProviderSession.h"
#include "platform/manager/ManagerErrors.h"

namespace fpctl {
namespace {

// Two verbs: "item" takes --provider and --domain, "thumbnails" --size as well.
std::optional<std::vector<Option>> optionsOf(const std::string& verb) {
    // The list returned here is the parser's whole knowledge of a verb, so an option missing from
    // it is refused even when another verb takes it: --size with "item" fails below.
    if (verb == "item") return std::vector<Option>{Option::provider, Option::domain};
    if (verb == "thumbnails") return std::vector<Option>{Option::provider, Option::domain, Option::size};
    // Having no list is different from having an empty one: it marks the verb as unknown.
    return std::nullopt;
}

// What a successful parse must yield. An absent provider or domain means that the option must be
// left unset.
struct Accepted {
    std::vector<std::string> args;
    std::string verb;
    std::vector<std::string> positional;
    std::optional<std::string> provider;
    std::optional<std::string> domain;
};

TEST(CommandLineTest, OptionsStandBeforeOrAfterTheVerb) {
    // In the fifth case --domain takes "D", "item" is the first word left over and so becomes the
    // verb, "root" is positional, and --provider takes "P" after it.
    const std::vector<Accepted> cases = {
        {{"item", "root"}, "item", {"root"}, std::nullopt, std::nullopt},
        {{"--provider", "P", "item", "root"}, "item", {"root"}, "P", std::nullopt},
        {{"item", "root", "--provider", "P"}, "item", {"root"}, "P", std::nullopt},
        {{"item", "--provider", "P", "root"}, "item", {"root"}, "P", std::nullopt},
        {{"--domain", "D", "item", "root", "--provider", "P"}, "item", {"root"}, "P", "D"},
        // A value is the option's even when it looks like an option or the verb.
        {{"--domain", "item", "item", "--provider", "--x", "root"}, "item", {"root"}, "--x", "item"},
    };
    for (const auto& c : cases) {
        const auto parsed = parseCommandLine(c.args, optionsOf);
        // The result holds either a command line or a usage error, and get_if gives null for the
        // wrong one. The std::get in the message runs only when the assertion fails, when the
        // error is the alternative held.
        const auto* line = std::get_if<CommandLine>(&parsed);
        ASSERT_NE(line, nullptr) << testing::PrintToString(c.args) << ": " << std::get<UsageError>(parsed).reason;
        EXPECT_EQ(line->verb, c.verb);
        EXPECT_EQ(line->options.positional, c.positional);
        EXPECT_EQ(line->options.provider, c.provider);
        EXPECT_EQ(line->options.domain, c.domain);
    }
}

TEST(CommandLineTest, ValuesAreParsedOnce) {
    // The size comes before its verb, so the parser has to accept it before it can know whether
    // the verb takes it.
    const auto parsed = parseCommandLine({"--size", "256x127.5", "thumbnails", "f:1"}, optionsOf);
    const auto* line = std::get_if<CommandLine>(&parsed);
    ASSERT_NE(line, nullptr);
    ASSERT_TRUE(line->options.size);
    EXPECT_EQ(line->options.size->width, 256);
    // 127.5 has an exact binary form, so comparing with plain equality is sound.
    EXPECT_EQ(line->options.size->height, 127.5);
}

// What a refused parse must report: the reason word for word, and the verb known at that point.
struct Refused {
    std::vector<std::string> args;
    std::string reason;
    std::string verb;  // whose usage is shown
};

TEST(CommandLineTest, RefusesWhatNoVerbCanTake) {
    // Position matters: an unknown --verbose after "item" is reported with that verb. A known
    // option is checked against the verb even when it came first, so --size before "item" gives
    // the same error as after it.
    const std::vector<Refused> cases = {
        {{}, "no verb given", ""},
        {{"--provider", "P"}, "no verb given", ""},
        {{"frobnicate"}, "unknown verb frobnicate", ""},
        {{"--verbose", "item", "root"}, "unknown option --verbose", ""},
        {{"item", "root", "--verbose"}, "unknown option --verbose", "item"},
        {{"item", "root", "--provider"}, "option --provider needs a value", "item"},
        {{"--domain"}, "option --domain needs a value", ""},
        {{"item", "--domain", "a", "--domain", "b"}, "option --domain given twice", "item"},
        {{"item", "root", "--size", "10x10"}, "item takes no option --size", "item"},
        {{"--size", "10x10", "item", "root"}, "item takes no option --size", "item"},
        {{"thumbnails", "--size", "wide", "f:1"}, "malformed value for --size: wide", "thumbnails"},
    };
    for (const auto& c : cases) {
        const auto parsed = parseCommandLine(c.args, optionsOf);
        const auto* refused = std::get_if<UsageError>(&parsed);
        ASSERT_NE(refused, nullptr) << testing::PrintToString(c.args);
        EXPECT_EQ(refused->reason, c.reason) << testing::PrintToString(c.args);
        EXPECT_EQ(refused->verb, c.verb) << testing::PrintToString(c.args);
    }
}

// A named domain must be among the registered ones, even when there is only one to choose from.
// Without a name, exactly one registered domain is accepted; none and several are refused with
// different texts.
TEST(ChooseDomainTest, TheOnlyRegisteredDomainUnlessOneIsNamed) {
    const fp::DomainRecord a{"a", "A", "/a.so", true};
    const fp::DomainRecord b{"b", "B", "/b.so", true};
    struct Case {
        std::optional<std::string> named;
        std::vector<fp::DomainRecord> registered;
        std::optional<std::string> chosen;  // absent: refused
        std::string description;
    };
    // With {a, b} registered, no name is ambiguous and the error lists both identifiers, "b"
    // selects the second record, and "c" is refused.
    const std::vector<Case> cases = {
        {std::nullopt, {}, std::nullopt, "No file provider domain is registered; name one with --domain."},
        {std::nullopt, {a}, "a", ""},
        {std::nullopt, {a, b}, std::nullopt, "Several file provider domains are registered (a, b); name one with --domain."},
        {"b", {a, b}, "b", ""},
        {"a", {a}, "a", ""},
        {"c", {a, b}, std::nullopt, "The file provider domain \"c\" is not registered."},
        {"c", {}, std::nullopt, "The file provider domain \"c\" is not registered."},
    };
    for (const auto& c : cases) {
        const auto chosen = chooseDomain(c.named, c.registered);
        const std::string label = c.named.value_or("(none)") + " of " + std::to_string(c.registered.size());
        // The description is compared only for refused cases; the accepted rows do not use theirs.
        if (c.chosen) {
            ASSERT_TRUE(chosen.ok()) << label;
            EXPECT_EQ(chosen->identifier, *c.chosen) << label;
        } else {
            ASSERT_FALSE(chosen.ok()) << label;
            EXPECT_EQ(chosen.error().domain, fp::kFileProviderErrorDomain) << label;
            // All refusals share one domain and code, so only the description tells them apart.
            EXPECT_EQ(chosen.error().code, fp::ManagerErrorCode::providerDomainNotFound) << label;
            EXPECT_EQ(chosen.error().localizedDescription(), c.description) << label;
        }
    }
}

}  // namespace
}  // namespace fpctl
