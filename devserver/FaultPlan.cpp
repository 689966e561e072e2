/*
 * Turns JSON descriptions of faults into checked rules and decides, request by request, which rule
 * applies. fromJSON either returns a complete Fault or fills error and returns nothing, so no
 * partly read rule gets out. FaultPlan keeps the rules in the order they were added; take walks
 * them, spends the first that matches and fires, and returns a copy. One mutex guards the list,
 * the hit counter and the random generator.
 */
#include "devserver/FaultPlan.h"

#include <set>

namespace wendra::devserver {

std::optional<Fault> Fault::fromJSON(const nlohmann::json& j, std::string& error) {
    static const std::set<std::string> kKeys{"endpoint", "status", "body", "wipe", "delay_ms",
                                             "drop", "truncate", "count", "probability"};
    if (!j.is_object()) { error = "A fault is a JSON object"; return std::nullopt; }
    for (const auto& [key, value] : j.items()) {
        if (!kKeys.contains(key)) { error = "Unknown fault member \"" + key + "\""; return std::nullopt; }
    }
    Fault fault;
    if (j.contains("endpoint")) {
        if (!j["endpoint"].is_string()) { error = "endpoint must be text"; return std::nullopt; }
        fault.endpoint = j["endpoint"].get<std::string>();
    }
    if (j.contains("status")) {
        // The range is tested on the 64-bit value before it is narrowed to int: 4294967496 would
        // otherwise pass as 200.
        if (!j["status"].is_number_integer() || j["status"].get<int64_t>() < 100 || j["status"].get<int64_t>() > 599) {
            error = "status must be an HTTP status"; return std::nullopt;
        }
        fault.status = j["status"].get<int>();
    }
    if (j.contains("body")) fault.body = j["body"];
    // Types are checked first because value() throws when a present member doesn't convert to
    // bool.
    for (const auto* key : {"wipe", "drop", "truncate"}) {
        if (j.contains(key) && !j[key].is_boolean()) { error = std::string(key) + " must be true or false"; return std::nullopt; }
    }
    fault.wipe = j.value("wipe", false);
    fault.drop = j.value("drop", false);
    fault.truncate = j.value("truncate", false);
    if (j.contains("delay_ms")) {
        if (!j["delay_ms"].is_number_integer() || j["delay_ms"].get<int64_t>() < 0 || j["delay_ms"].get<int64_t>() > 600000) {
            error = "delay_ms must be 0 to 600000"; return std::nullopt;
        }
        fault.delay = std::chrono::milliseconds(j["delay_ms"].get<int64_t>());
    }
    if (j.contains("count")) {
        if (!j["count"].is_number_integer() || j["count"].get<int64_t>() < 1) { error = "count must be a positive integer"; return std::nullopt; }
        fault.count = j["count"].get<int64_t>();
    }
    if (j.contains("probability")) {
        if (!j["probability"].is_number() || j["probability"].get<double>() < 0 || j["probability"].get<double>() > 1) {
            error = "probability must lie between 0 and 1"; return std::nullopt;
        }
        fault.probability = j["probability"].get<double>();
    }
    return fault;
}

FaultPlan::FaultPlan() : random_(std::random_device{}()) {}

void FaultPlan::add(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

void FaultPlan::clear() {
    std::lock_guard lock(mutex_);
    // hits_ keeps its total, so clearing the rules doesn't restart the count.
    faults_.clear();
}

std::optional<Fault> FaultPlan::take(const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->endpoint != "*" && it->endpoint != endpoint) continue;
        // The draw lies in [0, 1), so probability 0 never fires and 1 needs no draw. With 0.25, a
        // draw of 0.1 fires, while 0.7 moves on to the next rule.
        if (it->probability < 1.0 && std::uniform_real_distribution<double>(0.0, 1.0)(random_) >= it->probability) continue;
        Fault hit = *it;
        ++hits_;
        // A count of 2 drops to 1, then to 0, and the rule goes. Erasing invalidates the iterator,
        // hence the copy beforehand and the return right after.
        if (it->count && --*it->count == 0) faults_.erase(it);
        return hit;
    }
    return std::nullopt;
}

int64_t FaultPlan::hits() const {
    std::lock_guard lock(mutex_);
    return hits_;
}

}  // namespace wendra::devserver
