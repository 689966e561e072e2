// The development drive server: the drive API under "/api/v1/files" and an admin interface
// under "/admin" on 127.0.0.1 (plain HTTP, or HTTPS with a given certificate), over a
// DriveStore; in-process or as wendra-devserver.
// Thread-safe; owns its listening thread and stops it on destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "devserver/DriveStore.h"
#include "devserver/FaultPlan.h"

namespace wendra::devserver {

struct DevServerOptions {
    int port = 0;                           // 0: any free port
    std::string token;                      // bearer token of the account; must not be empty
    std::optional<std::string> adminToken;  // absent: the account token also opens /admin
    StoreOptions store;
    bool logRequests = false;               // one line per request on standard error
    // Both present: serves HTTPS with this certificate (PEM, chain allowed) and private key.
    std::optional<std::string> tlsCertificateFile;
    std::optional<std::string> tlsKeyFile;
};

class DevServer {
public:
    // Opens the store, binds 127.0.0.1 and starts serving; null with `error` on failure.
    static std::unique_ptr<DevServer> start(DevServerOptions options, std::string& error);
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    std::string baseUrl() const;  // http://127.0.0.1:PORT, or https:// with TLS
    int port() const;

    // Acting as someone else and inspecting state (see DriveStore's admin operations).
    DriveStore& drive();
    FaultPlan& faults();
    // Client connections accepted so far (told apart by their ports).
    size_t connectionsOpened() const;

    // Requests to the drive API so far, refused ones included.
    int64_t apiRequests() const;
    // Revokes the account's token: from now on only `token` opens the API (the admin token
    // stays as it was); the same as POST /admin/token.
    void replaceToken(std::string token);

    // Stops serving; also done by the destructor.
    void stop();

private:
    struct Impl;
    explicit DevServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace wendra::devserver
