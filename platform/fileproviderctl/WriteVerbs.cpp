// Verbs that change the drive through a provider plug-in as the host does: create, modify,
// delete. Each loads the plug-in (--provider PATH, else the one registered for --domain ID,
// default "wendra"), makes one call, waits for its callback and prints one JSON line.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/fileproviderctl/ProviderSession.h"
#include "platform/fileproviderctl/Verb.h"
#include "platform/framework/ItemTemplate.h"

namespace fpctl {

namespace {

using nlohmann::json;

struct WriteOptions {
    std::vector<std::string> positional;
    std::optional<std::string> provider;
    std::string domain = "wendra";
    bool folder = false;
    std::optional<std::string> contents;
    std::optional<std::string> type;
    std::optional<std::string> name;
    std::optional<std::string> parent;
    std::optional<std::string> baseVersion;
};

// False on an unknown option, a repeated one or one without its value. `allowed` lists the
// options the verb takes besides --provider and --domain.
bool parseOptions(const std::vector<std::string>& args, const std::vector<std::string>& allowed, WriteOptions& out) {
    std::vector<std::string> seen;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!a.starts_with("--")) {
            out.positional.push_back(a);
            continue;
        }
        const bool known = a == "--provider" || a == "--domain" || std::find(allowed.begin(), allowed.end(), a) != allowed.end();
        if (!known || std::find(seen.begin(), seen.end(), a) != seen.end()) return false;
        seen.push_back(a);
        if (a == "--folder") {
            out.folder = true;
            continue;
        }
        if (i + 1 >= args.size()) return false;
        const std::string& value = args[++i];
        if (a == "--provider") out.provider = value;
        else if (a == "--domain") out.domain = value;
        else if (a == "--contents") out.contents = std::filesystem::absolute(value).string();
        else if (a == "--type") out.type = value;
        else if (a == "--name") out.name = value;
        else if (a == "--parent") out.parent = value;
        else if (a == "--base-version") out.baseVersion = value;
    }
    return true;
}

struct Changed {
    fp::ItemPtr item;
    bool fetchContent = false;
    std::optional<fp::Error> error;
};

fp::ReplicatedExtension::ItemChangeCompletion into(Answer<Changed>& waiter) {
    return [&waiter](fp::ItemPtr item, fp::ItemFields, bool fetch, std::optional<fp::Error> error) {
        waiter.set({std::move(item), fetch, std::move(error)});
    };
}

int createVerb(const std::vector<std::string>& args) {
    WriteOptions o;
    if (!parseOptions(args, {"--folder", "--contents", "--type"}, o) || o.positional.size() != 2 ||
        o.folder == o.contents.has_value())
        return reportUsage("create");
    auto provider = loadProvider(o.provider, o.domain);
    if (!provider) return reportError(provider.error());

    fp::ItemProperties properties;
    properties.parentItemIdentifier = identifierFor(o.positional[0]);
    properties.filename = o.positional[1];
    if (o.type) properties.contentType = fp::UTType(*o.type);
    else if (o.folder) properties.contentType = fp::UTType::folder();
    const auto fields = fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier |
                        (o.contents ? fp::ItemFields::contents : fp::ItemFields());

    Answer<Changed> waiter;
    const std::optional<std::filesystem::path> contents =
        o.contents ? std::optional<std::filesystem::path>(*o.contents) : std::nullopt;
    provider->extension->createItem(fp::ItemTemplate::make(std::move(properties)), fields, contents, {}, into(waiter));
    auto created = waiter.take();
    if (created.error) return reportError(*created.error);
    if (!created.item) return reportError(fp::noSuchItemError());
    printJSON({{"item", itemJSON(*created.item)}});
    return kExitOK;
}

int modifyVerb(const std::vector<std::string>& args) {
    WriteOptions o;
    if (!parseOptions(args, {"--name", "--parent", "--contents", "--base-version"}, o) || o.positional.size() != 1)
        return reportUsage("modify");
    auto provider = loadProvider(o.provider, o.domain);
    if (!provider) return reportError(provider.error());
    const std::string identifier = identifierFor(o.positional[0]);

    // The item as the provider reports it now, with the given fields changed, as the host
    // would hold it; an item the provider cannot find still goes through under its identifier.
    Answer<std::pair<fp::ItemPtr, std::optional<fp::Error>>> lookup;
    provider->extension->itemForIdentifier(identifier, [&](fp::ItemPtr item, std::optional<fp::Error> error) {
        lookup.set({std::move(item), std::move(error)});
    });
    auto [current, lookupError] = lookup.take();
    fp::ItemProperties properties;
    if (current) {
        properties = fp::ItemProperties::of(*current);
    } else {
        properties.itemIdentifier = identifier;
        properties.filename = o.positional[0];
    }
    fp::ItemFields fields;
    if (o.name) {
        properties.filename = *o.name;
        fields |= fp::ItemFields::filename;
    }
    if (o.parent) {
        properties.parentItemIdentifier = identifierFor(*o.parent);
        fields |= fp::ItemFields::parentItemIdentifier;
    }
    std::optional<std::filesystem::path> contents;
    if (o.contents) {
        contents = *o.contents;
        fields |= fp::ItemFields::contents;
    }
    fp::ItemVersion base{o.baseVersion.value_or(""), ""};

    Answer<Changed> waiter;
    provider->extension->modifyItem(fp::ItemTemplate::make(std::move(properties)), base, fields, contents, {},
                                    into(waiter));
    auto modified = waiter.take();
    if (modified.error) return reportError(*modified.error);
    printJSON({{"item", modified.item ? itemJSON(*modified.item) : json(nullptr)}, {"fetchContent", modified.fetchContent}});
    return kExitOK;
}

int deleteVerb(const std::vector<std::string>& args) {
    WriteOptions o;
    if (!parseOptions(args, {"--base-version"}, o) || o.positional.size() != 1) return reportUsage("delete");
    auto provider = loadProvider(o.provider, o.domain);
    if (!provider) return reportError(provider.error());
    Answer<std::optional<fp::Error>> waiter;
    provider->extension->deleteItem(identifierFor(o.positional[0]), fp::ItemVersion{o.baseVersion.value_or(""), ""}, {},
                                    [&](std::optional<fp::Error> error) { waiter.set(std::move(error)); });
    if (auto error = waiter.take()) return reportError(*error);
    printJSON(json::object());
    return kExitOK;
}

const char* kProviderOptions = "[--provider PATH] [--domain ID]";

const VerbRegistration createRegistration(
    {"create", std::string("PARENT NAME (--folder | --contents FILE) [--type MIME] ") + kProviderOptions, createVerb});
const VerbRegistration modifyRegistration(
    {"modify", std::string("ID [--name NAME] [--parent PARENT] [--contents FILE] [--base-version V] ") + kProviderOptions,
     modifyVerb});
const VerbRegistration deleteRegistration({"delete", std::string("ID [--base-version V] ") + kProviderOptions, deleteVerb});

}  // namespace

}  // namespace fpctl
