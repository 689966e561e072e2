// Faults injected on demand into the server's replies, per endpoint: a status with a body,
// a delay, a dropped connection or a truncated body, limited by a count or a probability.
// Thread-safe: rules are added by tests or the admin interface while requests run.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace wendra::devserver {

struct Fault {
    // Endpoint name as the server routes it ("me", "roots", "children", "item", "changes",
    // "thumbnail", "download", "create-folder", "update-folder", "update-file", "delete-file",
    // "delete-folder", "upload-start", "upload-chunk", "upload-complete", "wipe-confirmed"),
    // or "*" for every endpoint.
    std::string endpoint = "*";
    int status = 0;                      // 0: answer normally (after the delay)
    std::optional<nlohmann::json> body;  // reply body for `status`; {"message": ...} when absent
    // A 200 reply of these bytes instead of the endpoint's own (set in code, e.g. a picture
    // no server should send); takes precedence over `status`.
    std::optional<std::string> raw;
    bool wipe = false;                   // adds "wipe": true to the body
    std::chrono::milliseconds delay{0};
    bool drop = false;                   // close the connection without any reply
    bool truncate = false;               // announce the full length, send half, then close
    std::optional<int64_t> count;        // how many requests it hits; absent: all
    double probability = 1.0;            // chance of hitting each matching request

    // Reads the admin interface's JSON form; absent with `error` for bad input.
    static std::optional<Fault> fromJSON(const nlohmann::json& j, std::string& error);
};

class FaultPlan {
public:
    FaultPlan();
    void add(Fault fault);
    void clear();
    // The first rule that matches `endpoint` and fires; consumes one of its count.
    std::optional<Fault> take(const std::string& endpoint);
    // How many requests a rule has hit since the server started.
    int64_t hits() const;

private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    int64_t hits_ = 0;
    std::mt19937_64 random_;
};

}  // namespace wendra::devserver
