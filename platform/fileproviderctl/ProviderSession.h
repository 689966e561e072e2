// What the provider verbs share: loading the plug-in for a domain, waiting for a call's one
// callback, and the JSON form of items. Used from the tool's main thread; Answer may be set
// from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/framework/Item.h"
#include "platform/framework/PluginLoader.h"
#include "platform/manager/DomainRecord.h"

namespace fpctl {

// Waits for the one callback of an asynchronous call.
template <class T>
class Answer {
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

// The registered domain named `identifier`; when none is named, the only registered domain.
// Fails when the named one is not registered, or none is named and not exactly one is.
fp::Expected<fp::DomainRecord> chooseDomain(const std::optional<std::string>& identifier,
                                            const std::vector<fp::DomainRecord>& registered);

// The plug-in at `providerPath`, else the one registered for the domain; the domain is the one
// chooseDomain gives, or `domain` as named when a plug-in path is given.
fp::Expected<Provider> loadProvider(const std::optional<std::string>& providerPath,
                                    const std::optional<std::string>& domain);

// "root" and "workingset" name the host's two reserved identifiers.
std::string identifierFor(const std::string& word);

// {"id","parent","filename","contentType","capabilities","contentVersion","metadataVersion",
//  "size","created","modified","userInfo"}, dates as ISO 8601 UTC, absent values as null.
nlohmann::json itemJSON(const fp::Item& item);
nlohmann::json itemsJSON(const std::vector<fp::ItemPtr>& items);

}  // namespace fpctl
