/*
 * Finds the domain and plug-in a verb should talk to, loads them, and turns the items a provider
 * returns into JSON. loadProvider consults the registry through chooseDomain unless the command
 * line names both a plug-in and a domain, then loads the plug-in and creates its extension for
 * that domain. The first step that fails ends the sequence, and its error goes back to the caller.
 * The JSON functions keep no state and only read the items they are given.
 */
#include "platform/fileproviderctl/ProviderSession.h"

#include <ctime>

#include "platform/framework/ItemIdentifier.h"
#include "platform/manager/LocalDomainService.h"
#include "platform/manager/ManagerErrors.h"

namespace fpctl {

using nlohmann::json;

fp::Expected<fp::DomainRecord> chooseDomain(const std::optional<std::string>& identifier,
                                            const std::vector<fp::DomainRecord>& registered) {
    if (identifier) {
        for (const auto& domain : registered)
            if (domain.identifier == *identifier) return domain;
        return fp::domainNotFoundError(*identifier);
    }
    if (registered.size() == 1) return registered.front();
    if (registered.empty())
        return fp::describedError(fp::kFileProviderErrorDomain, fp::ManagerErrorCode::providerDomainNotFound,
                                  "No file provider domain is registered; name one with --domain.");
    // Lists the candidates so the user can pick one: domains a and b give "(a, b)" in the message.
    std::string names;
    for (const auto& domain : registered) names += (names.empty() ? "" : ", ") + domain.identifier;
    return fp::describedError(fp::kFileProviderErrorDomain, fp::ManagerErrorCode::providerDomainNotFound,
                              "Several file provider domains are registered (" + names + "); name one with --domain.");
}

fp::Expected<Provider> loadProvider(const std::optional<std::string>& providerPath,
                                    const std::optional<std::string>& domainId) {
    std::optional<fp::DomainRecord> domain;
    if (providerPath && domainId) {
        // A plug-in under test needs no registration.
        domain = fp::DomainRecord{*domainId, *domainId, *providerPath, true};
    } else {
        // The outer optional tells a callback that never ran from one that delivered an error, so
        // both tests below are needed before value() may be read.
        std::optional<fp::Expected<fp::DomainRecord>> chosen;
        fp::LocalDomainService().getDomains([&](fp::Expected<std::vector<fp::DomainRecord>> domains) {
            if (!domains) chosen.emplace(domains.error());
            else chosen.emplace(chooseDomain(domainId, *domains));
        });
        if (!chosen)
            return fp::describedError(fp::kCocoaErrorDomain, fp::ManagerErrorCode::fileReadUnknown,
                                      "The domain registry did not answer.");
        if (!*chosen) return chosen->error();
        domain = chosen->value();
        // A path given without a domain keeps the identity of the chosen registered domain and
        // swaps the plug-in. Only this local copy changes, not the registry.
        if (providerPath) domain->providerPath = *providerPath;
    }
    auto loader = fp::PluginLoader::load(domain->providerPath);
    if (!loader) return std::move(loader).takeError();
    auto extension = loader->createExtension(domain->domain());
    if (!extension) return std::move(extension).takeError();
    // Both move out together so the loader outlives the extension: members are destroyed in
    // reverse order of declaration, which makes the extension go before its loader.
    return Provider{std::move(*loader), std::move(*extension)};
}

// Words other than the two reserved ones pass through unchanged as provider identifiers.
std::string identifierFor(const std::string& word) {
    if (word == "root") return fp::kRootContainerItemIdentifier;
    if (word == "workingset") return fp::kWorkingSetContainerItemIdentifier;
    return word;
}

namespace {
json dateJSON(const std::optional<fp::Date>& date) {
    if (!date) return nullptr;
    const std::time_t t = std::chrono::system_clock::to_time_t(*date);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // The format yields 20 characters for a four-digit year, plus the terminator, so 32 is enough.
    // Fractions of a second are not printed.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}
}  // namespace

json itemJSON(const fp::Item& item) {
    const auto version = item.itemVersion();
    const auto type = item.contentType();
    const auto size = item.documentSize();
    const auto info = item.userInfo();
    // Stays null when the item has no user info; an item with empty user info prints {} instead.
    json userInfo = nullptr;
    if (info) {
        userInfo = json::object();
        for (const auto& [key, value] : *info) userInfo[key] = value;
    }
    // The optional fields wrap both branches in json because the two sides of a conditional need a
    // common type.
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

json itemsJSON(const std::vector<fp::ItemPtr>& items) {
    // Starting from an array makes an empty list print as [] rather than null. Every pointer is
    // dereferenced below, so the list must hold no null item.
    json out = json::array();
    for (const auto& item : items) out.push_back(itemJSON(*item));
    return out;
}

}  // namespace fpctl
