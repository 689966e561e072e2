/*
 * Serves the line protocol on a Unix socket, one client at a time on one thread. listen() claims
 * the path, binds and starts the thread; serve() then waits on the socket and on a pipe, checks
 * who connected, and has answer() read a line, run the handler and send the reply. stop() writes
 * to the pipe to end the loop, joins, and only then closes the descriptors. A slow handler
 * therefore delays both later clients and stop().
 */
#include "platform/host/app/ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fp::host {

namespace {

constexpr int kClientTimeoutMs = 3000;

Error socketError(const std::string& what, const std::string& path, int err) {
    return fileWriteUnknownError("Cannot " + what + " " + path + ": " + std::strerror(err));
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero: with Linux's 108 bytes, a path of 107 bytes
    // fits and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// True when something accepts connections on `path`.
bool someoneListens(const sockaddr_un& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A socket file left by a host that died refuses the connection, so the path counts as free
    // and listen() may unlink it.
    const bool listening = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return listening;
}

}  // namespace

Expected<std::unique_ptr<ControlSocket>> ControlSocket::listen(const std::string& path, Handler handler) {
    sockaddr_un address;
    if (!fillAddress(path, address)) return socketError("listen on", path, ENAMETOOLONG);
    if (someoneListens(address)) return fileWriteUnknownError("Another fileproviderd is running (" + path + ")");
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return socketError("create a socket for", path, errno);
    // Created private so that no other user ever connects, even for a moment.
    const mode_t old = ::umask(0177);
    // Linux gives a new socket file mode 0777 less the umask: 0777 & ~0177 is 0600.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindErr = errno;
    ::umask(old);
    if (bound != 0 || ::listen(fd, 16) != 0) {
        const int err = bound != 0 ? bindErr : errno;
        ::close(fd);
        return socketError("listen on", path, err);
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(fd);
        return socketError("create a pipe for", path, err);
    }
    std::unique_ptr<ControlSocket> socket(new ControlSocket(path, fd, wake[0], wake[1], std::move(handler)));
    socket->thread_ = std::thread([s = socket.get()] { s->serve(); });
    return socket;
}

ControlSocket::~ControlSocket() { stop(); }

void ControlSocket::stop() {
    // Once joined, the thread is no longer joinable, so the destructor after an explicit stop()
    // closes nothing twice. The handler must not call this, as the thread would join itself.
    if (!thread_.joinable()) return;
    const char byte = 0;
    (void)!::write(wakeWrite_, &byte, 1);
    thread_.join();
    ::close(fd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    ::unlink(path_.c_str());
}

void ControlSocket::serve() {
    while (true) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listening socket, so stopping wins over clients still waiting.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Only this user's processes may ask (the socket mode says so too).
        ucred peer {};
        socklen_t length = sizeof peer;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
            ::close(client);
            continue;
        }
        answer(client);
        ::close(client);
    }
}

void ControlSocket::answer(int client) {
    std::string line;
    char buffer[4096];
    // Ends at a newline, at end of input or past the limit. A client that closes without a newline
    // still has its bytes taken as the line, while one silent for three seconds gets no reply.
    while (line.find('\n') == std::string::npos && line.size() <= kMaxHostLineBytes) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, kClientTimeoutMs) <= 0) return;
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
    }
    std::string reply;
    if (line.size() > kMaxHostLineBytes) {
        reply = errorReplyLine("The request is too long.");
    } else {
        // Bytes after the first newline are ignored; without one, find() gives npos and substr()
        // takes the whole text.
        auto request = parseRequestLine(line.substr(0, line.find('\n')));
        if (!request) {
            reply = errorReplyLine(request.error().localizedDescription());
        } else if (auto answered = handler_(*request); !answered) {
            reply = errorReplyLine(answered.error().localizedDescription());
        } else {
            reply = answered->empty() ? okReplyLine() : okReplyLine(*answered);
        }
    }
    (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace fp::host
