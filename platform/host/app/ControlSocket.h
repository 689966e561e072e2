// ControlSocket: the host's end of the domain managers' line protocol, a Unix socket (0600)
// at the locations' socket path. One request line per connection, answered with one reply
// line. Owns the listening socket and its thread; stop() (or destruction) closes both and
// removes the socket file. The handler runs on the socket's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/framework/Expected.h"
#include "platform/manager/HostProtocol.h"

namespace fp::host {

class ControlSocket {
public:
    // The result for the reply (compact JSON, or empty for none), else the error it carries.
    using Handler = std::function<Expected<std::string>(const HostRequest&)>;

    // Fails when another host already answers on the path.
    static Expected<std::unique_ptr<ControlSocket>> listen(const std::string& path, Handler handler);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    void stop();

private:
    ControlSocket(std::string path, int fd, int wakeRead, int wakeWrite, Handler handler)
        : path_(std::move(path)), fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite), handler_(std::move(handler)) {}
    void serve();
    void answer(int client);

    const std::string path_;
    int fd_;
    int wakeRead_;
    int wakeWrite_;
    Handler handler_;
    std::thread thread_;
};

}  // namespace fp::host
