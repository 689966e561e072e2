#include "platform/fileproviderctl/ProviderSession.h"

#include <ctime>

#include "platform/framework/ItemIdentifier.h"
#include "platform/manager/LocalDomainService.h"
#include "platform/manager/ManagerErrors.h"

namespace fpctl {

using nlohmann::json;

fp::Expected<Provider> loadProvider(const std::optional<std::string>& providerPath, const std::string& domainId) {
    fp::DomainRecord domain{domainId, domainId, providerPath.value_or(""), true};
    if (!providerPath) {
        fp::LocalDomainService service;
        std::optional<fp::Error> failure;
        bool found = false;
        service.getDomains([&](fp::Expected<std::vector<fp::DomainRecord>> domains) {
            if (!domains) {
                failure = domains.error();
                return;
            }
            for (const auto& d : *domains) {
                if (d.identifier == domainId) {
                    domain = d;
                    found = true;
                }
            }
        });
        if (failure) return *failure;
        if (!found) return fp::domainNotFoundError(domainId);
    }
    auto loader = fp::PluginLoader::load(domain.providerPath);
    if (!loader) return std::move(loader).takeError();
    auto extension = loader->createExtension(domain.domain());
    if (!extension) return std::move(extension).takeError();
    return Provider{std::move(*loader), std::move(*extension)};
}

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

json itemsJSON(const std::vector<fp::ItemPtr>& items) {
    json out = json::array();
    for (const auto& item : items) out.push_back(itemJSON(*item));
    return out;
}

}  // namespace fpctl
