// Test fixture: an in-process development server on 127.0.0.1 and a plain HTTP client that
// speaks to it with the account token. One server per test; not shared between threads
// except where a test says so.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "devserver/DevServer.h"
#include "devserver/Hashing.h"

namespace wendra::devserver::test {

inline constexpr const char* kToken = "account-token-for-tests";
inline constexpr const char* kAdminToken = "admin-token-for-tests";
inline constexpr const char* kAPI = "/api/v1/files";

// The defaults describe a request that got no response at all; call() fills in the rest once there
// is one.
struct Answer {
    int status = 0;  // 0: no HTTP answer
    nlohmann::json json;  // null when the body is not JSON
    std::string body;
    httplib::Error error = httplib::Error::Success;
};

// Fingerprint of bytes the way a client computes it: chunk list plus content hash.
inline nlohmann::json chunkList(const std::string& bytes, size_t chunkSize, std::string* contentHash = nullptr) {
    // An explicit array, because a default json value is null and an empty file has to send [].
    nlohmann::json chunks = nlohmann::json::array();
    std::string joined;
    // chunkSize must be above zero or the loop never advances. 133 bytes cut at 64 give offsets 0,
    // 64 and 128 and pieces of 64, 64 and 5 bytes.
    for (size_t offset = 0, index = 0; offset < bytes.size(); offset += chunkSize, ++index) {
        const std::string piece = bytes.substr(offset, chunkSize);
        const std::string hash = sha256Hex(piece);
        joined += hash;
        chunks.push_back({{"index", index}, {"hash", hash}, {"size", piece.size()}});
    }
    // The content hash is taken over the chunk hashes joined as hex text, not over the bytes
    // themselves.
    if (contentHash) *contentHash = sha256Hex(joined);
    return chunks;
}

// SetUp gives each test a fresh seeded server. Tests reach it in two ways: over HTTP through
// call(), api() and admin(), or directly through drive(), mostly to play another person's change.
class DevServerTest : public ::testing::Test {
protected:
    // Small enough that short strings already span several chunks.
    static constexpr int64_t kChunkSize = 64;

    void SetUp() override { start(); }

    void start(bool seed = true, std::optional<std::string> dataDirectory = std::nullopt,
               std::optional<int64_t> storePageLimit = std::nullopt) {
        // A test may call start() again to restart. The old server is gone before the new one is
        // created, so both never use one data directory at once.
        client.reset();
        server.reset();
        DevServerOptions options;
        options.token = kToken;
        options.adminToken = kAdminToken;
        options.store.seed = seed;
        options.store.chunkSize = kChunkSize;
        options.store.dataDirectory = std::move(dataDirectory);
        options.store.storePageLimit = storePageLimit;
        std::string error;
        server = DevServer::start(std::move(options), error);
        ASSERT_NE(server, nullptr) << error;
        client = std::make_unique<httplib::Client>(server->baseUrl());
        client->set_read_timeout(30, 0);
        client->set_tcp_nodelay(true);
    }

    DriveStore& drive() { return server->drive(); }

    Answer call(const std::string& method, const std::string& path, const std::string& body = "",
                const char* token = kToken, const std::string& contentType = "application/json") {
        httplib::Headers headers;
        // A null token sends no Authorization header at all, unlike a wrong one.
        if (token != nullptr) headers.emplace("Authorization", std::string("Bearer ") + token);
        // A method not named here goes out as DELETE. The body is dropped for GET and DELETE.
        httplib::Result result = method == "GET"     ? client->Get(path, headers)
                                 : method == "POST"  ? client->Post(path, headers, body, contentType.c_str())
                                 : method == "PUT"   ? client->Put(path, headers, body, contentType.c_str())
                                 : method == "PATCH" ? client->Patch(path, headers, body, contentType.c_str())
                                                     : client->Delete(path, headers);
        Answer answer;
        answer.error = result.error();
        // Without a response there is nothing to dereference, so only the error is set and status
        // stays 0.
        if (!result) return answer;
        answer.status = result->status;
        answer.body = result->body;
        // Parsing without exceptions gives a discarded value for a download or an empty body,
        // which then becomes null.
        answer.json = nlohmann::json::parse(result->body, nullptr, false);
        if (answer.json.is_discarded()) answer.json = nullptr;
        return answer;
    }
    Answer api(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
        // Null means no body; an empty object is still sent as {}.
        return call(method, kAPI + path, body.is_null() ? "" : body.dump());
    }
    Answer admin(const std::string& path, const nlohmann::json& body) {
        return call("POST", "/admin" + path, body.dump(), kAdminToken);
    }

    // This is a real request to /me, so it fails while a wipe is pending and uses up a fault set
    // on that endpoint.
    int64_t cursor() { return api("GET", "/me").json["cursor"].get<int64_t>(); }
    nlohmann::json itemAt(const std::string& path) {
        auto item = drive().find(path);
        EXPECT_TRUE(item.has_value()) << path;
        // A missing path is recorded as a failure, and the empty object lets the test go on;
        // idOf() then gives -1.
        return item.value_or(nlohmann::json::object());
    }
    int64_t idOf(const std::string& path) { return itemAt(path).value("id", int64_t{-1}); }

    // A complete upload through the HTTP API; returns the completion answer.
    Answer upload(nlohmann::json request, const std::string& bytes) {
        // The caller names only the target, file_id or folder_id with name. The first step that is
        // refused ends the upload and its answer is returned, so a test sees the refusal itself.
        request["size"] = bytes.size();
        request["chunks"] = chunkList(bytes, kChunkSize);
        request["strict"] = true;
        request["device"] = "Test Mac";
        Answer started = api("POST", "/uploads", request);
        if (started.status != 200) return started;
        const std::string id = started.json["upload_id"].get<std::string>();
        for (const auto& index : started.json["missing"]) {
            const size_t i = index.get<size_t>();
            Answer put = call("PUT", std::string(kAPI) + "/uploads/" + id + "/chunks/" + std::to_string(i),
                              bytes.substr(i * kChunkSize, kChunkSize), kToken, "application/octet-stream");
            if (put.status != 204) return put;
        }
        return api("POST", "/uploads/" + id + "/complete");
    }

    // Declared before the client, so it is destroyed after it.
    std::unique_ptr<DevServer> server;
    std::unique_ptr<httplib::Client> client;
};

}  // namespace wendra::devserver::test
