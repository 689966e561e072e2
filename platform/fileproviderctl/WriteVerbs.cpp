// Verbs that change the drive through a provider plug-in as the host does: create, modify,
// delete. Each loads the plug-in (--provider PATH, else the one registered for --domain ID,
// default "wendra"), makes one call, waits for its callback and prints one JSON line.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include "Verb.h"
#include "framework/ItemTemplate.h"
#include "framework/PluginLoader.h"
#include "manager/LocalDomainService.h"
#include "manager/ManagerErrors.h"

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

// "root" and "workingset" name the host's two reserved identifiers.
std::string identifierFor(const std::string& word) {
    if (word == "root") return fp::kRootContainerItemIdentifier;
    if (word == "workingset") return fp::kWorkingSetContainerItemIdentifier;
    return word;
}

json dateJSON(const std::optional<fp::Date>& date) {
    if (!date) return nullptr;
    const std::time_t t = std::chrono::system_clock::to_time_t(*date);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The same item form as the read verbs print.
json itemJSON(const fp::Item& item) {
    const auto version = item.itemVersion();
    const auto type = item.contentType();
    const auto size = item.documentSize();
    const auto info = item.userInfo();
    json userInfo = nullptr;
    if (info) {
        userInfo = json::object();
        for (const auto& [key, value] : *info) userInfo[key] = value;
    }
    return {{"id", item.itemIdentifier()},
            {"parent", item.parentItemIdentifier()},
            {"filename", item.filename()},
            {"contentType", type ? json(type->identifier()) : json(nullptr)},
            {"capabilities", item.capabilities().rawValue()},
            {"contentVersion", version.contentVersion},
            {"metadataVersion", version.metadataVersion},
            {"size", size ? json(*size) : json(nullptr)},
            {"created", dateJSON(item.creationDate())},
            {"modified", dateJSON(item.contentModificationDate())},
            {"userInfo", userInfo}};
}

// Waits for the one callback of an asynchronous call.
template <class T>
class Waiter {
public:
    void set(T value) {
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
        }
        ready_.notify_all();
    }
    T take() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return value_.has_value(); });
        return std::move(*value_);
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
};

// The loaded plug-in and an extension for the domain; the extension goes first.
struct Provider {
    fp::PluginLoader loader;
    fp::ExtensionPtr extension;
};

fp::Expected<Provider> loadProvider(const WriteOptions& options) {
    fp::DomainRecord domain{options.domain, options.domain, options.provider.value_or(""), true};
    if (!options.provider) {
        fp::LocalDomainService service;
        std::optional<fp::Error> failure;
        bool found = false;
        service.getDomains([&](fp::Expected<std::vector<fp::DomainRecord>> domains) {
            if (!domains) {
                failure = domains.error();
                return;
            }
            for (const auto& d : *domains) {
                if (d.identifier == options.domain) {
                    domain = d;
                    found = true;
                }
            }
        });
        if (failure) return *failure;
        if (!found) return fp::domainNotFoundError(options.domain);
    }
    auto loader = fp::PluginLoader::load(domain.providerPath);
    if (!loader) return std::move(loader).takeError();
    auto extension = loader->createExtension(domain.domain());
    if (!extension) return std::move(extension).takeError();
    return Provider{std::move(*loader), std::move(*extension)};
}

struct Changed {
    fp::ItemPtr item;
    bool fetchContent = false;
    std::optional<fp::Error> error;
};

fp::ReplicatedExtension::ItemChangeCompletion into(Waiter<Changed>& waiter) {
    return [&waiter](fp::ItemPtr item, fp::ItemFields, bool fetch, std::optional<fp::Error> error) {
        waiter.set({std::move(item), fetch, std::move(error)});
    };
}

int createVerb(const std::vector<std::string>& args) {
    WriteOptions o;
    if (!parseOptions(args, {"--folder", "--contents", "--type"}, o) || o.positional.size() != 2 ||
        o.folder == o.contents.has_value())
        return reportUsage("create");
    auto provider = loadProvider(o);
    if (!provider) return reportError(provider.error());

    fp::ItemProperties properties;
    properties.parentItemIdentifier = identifierFor(o.positional[0]);
    properties.filename = o.positional[1];
    if (o.type) properties.contentType = fp::UTType(*o.type);
    else if (o.folder) properties.contentType = fp::UTType::folder();
    const auto fields = fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier |
                        (o.contents ? fp::ItemFields::contents : fp::ItemFields());

    Waiter<Changed> waiter;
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
    auto provider = loadProvider(o);
    if (!provider) return reportError(provider.error());
    const std::string identifier = identifierFor(o.positional[0]);

    // The item as the provider reports it now, with the given fields changed, as the host
    // would hold it; an item the provider cannot find still goes through under its identifier.
    Waiter<std::pair<fp::ItemPtr, std::optional<fp::Error>>> lookup;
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

    Waiter<Changed> waiter;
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
    auto provider = loadProvider(o);
    if (!provider) return reportError(provider.error());
    Waiter<std::optional<fp::Error>> waiter;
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
