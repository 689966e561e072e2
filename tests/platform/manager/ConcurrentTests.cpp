// Several processes sharing the registry, and a host listening on the socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "tests/platform/manager/ManagerTestSupport.h"
#include "platform/manager/HostProtocol.h"
#include "platform/manager/ManagerErrors.h"

namespace fp::test {
namespace {

// "p<process>-<index>", appended piece by piece: g++ 12 misreads `"p" + std::string` at -O3
// as an overlapping copy.
std::string domainName(int process, int index) {
    // For process 2 and index 7 this gives "p2-7". Since the process number is part of the name,
    // no two children add the same identifier.
    std::string name = "p";
    name.append(std::to_string(process)).append("-").append(std::to_string(index));
    return name;
}

// Four children each add 15 domains through a service of their own, so 60 additions compete for
// one registry. Adding has to read the registry, extend it and write it back as one step across
// processes. If two children read the same state, the later write would drop the earlier one's
// domain, and the checks at the end would find it missing.
TEST_F(ManagerTest, ProcessesAddingConcurrentlyNeverLoseADomain) {
    constexpr int kProcesses = 4;
    constexpr int kDomainsEach = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so it neither returns into the test nor destroys its
        // copy of the fixture, whose temporary home the parent is still using.
        if (pid == 0) {
            LocalDomainService own;
            int failures = 0;
            for (int i = 0; i < kDomainsEach; ++i) {
                // The count is read right after the loop, which relies on the completion having
                // run by the time addDomain returns.
                own.addDomain(record(domainName(p, i)),
                              [&](Expected<void> e) { failures += e ? 0 : 1; });
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Waiting for the children first makes the list read below the final one. The exit status is
    // how a child reports back, because its failure count lives in its own memory after the fork.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal fails
        // here too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto list = domains(service);
    ASSERT_TRUE(list.ok()) << list.error().localizedDescription();
    std::set<std::string> ids;
    for (const auto& d : *list) ids.insert(d.identifier);
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kDomainsEach; ++i) EXPECT_TRUE(ids.count(domainName(p, i)));
    // The set would hide an identifier listed twice, so the list itself must hold exactly 4 * 15 =
    // 60 entries.
    EXPECT_EQ(list->size(), static_cast<size_t>(kProcesses * kDomainsEach));
}

// A host on the socket that answers one connection with a fixed reply, or stays silent
// until the client gives up when the reply is empty.
class TestHost {
public:
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once, even if the thread has not reached accept yet.
    TestHost(const std::string& path, std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts out zeroed and one byte is held back, so the path stays
        // null-terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        thread_ = std::thread([this] { serveOne(); });
    }
    // Joins before closing the descriptor that accept uses. serveOne returns once a connection has
    // come and ended, so a test that builds a host must also make a client connect.
    ~TestHost() {
        thread_.join();
        ::close(fd_);
    }
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void serveOne() {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::string line;
        char c;
        while (::recv(client, &c, 1, 0) == 1) {
            line += c;
            if (c == '\n') break;
        }
        {
            // The line is stored before the reply goes out, so a client that has its reply can
            // rely on received() returning the full line.
            std::lock_guard lock(mutex_);
            received_ = line;
        }
        // MSG_NOSIGNAL turns a client that has already gone into a failed send instead of a
        // SIGPIPE that would end the test process.
        if (!reply_.empty()) ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        else while (::recv(client, &c, 1, 0) == 1) {}  // until the client closes
        ::close(client);
    }

    int fd_ = -1;
    std::string reply_;
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

class ListeningHostTest : public ManagerTest {
protected:
    // Requests for an unregistered domain are refused, so the domain has to exist before a test
    // signals it.
    void SetUp() override { ASSERT_TRUE(add(service, record("wendra")).ok()); }
};

TEST_F(ListeningHostTest, SignalIsDeliveredAsOneLine) {
    auto manager = service.managerForDomain(record("wendra"));
    {
        TestHost host(locations.socketPath, okReplyLine());
        EXPECT_TRUE(signal(*manager, kWorkingSetContainerItemIdentifier).ok());
        EXPECT_EQ(host.received(),
                  "{\"domain\":\"wendra\",\"item\":\"NSFileProviderWorkingSetContainerItemIdentifier\",\"op\":\"signal\"}\n");
    }
    // A request the host has taken must not also be left in the pending file, or it would be
    // carried out twice.
    EXPECT_FALSE(exists(locations.pendingPath("wendra")));
}

TEST_F(ListeningHostTest, ReimportIsDeliveredAsOneLine) {
    auto manager = service.managerForDomain(record("wendra"));
    TestHost host(locations.socketPath, okReplyLine());
    EXPECT_TRUE(reimport(*manager, kRootContainerItemIdentifier).ok());
    // Parsing the line back compares the fields rather than the text. The parentheses keep the
    // macro from splitting the braces at their commas.
    EXPECT_EQ(*parseRequestLine(host.received()), (HostRequest{HostOp::reimport, "wendra", kRootContainerItemIdentifier}));
}

// A refusal is still an answer: the caller gets the host's own text after a fixed prefix, and the
// request is not kept for later.
TEST_F(ListeningHostTest, HostsRefusalIsTheError) {
    auto manager = service.managerForDomain(record("wendra"));
    TestHost host(locations.socketPath, errorReplyLine("provider failed to load"));
    auto e = signal(*manager, kWorkingSetContainerItemIdentifier);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().is(kFileProviderErrorDomain, ManagerErrorCode::cannotSynchronize));
    EXPECT_EQ(e.error().localizedDescription(), "The file provider host could not take the request: provider failed to load");
    EXPECT_FALSE(exists(locations.pendingPath("wendra")));
}

TEST_F(ListeningHostTest, SilentHostTimesOut) {
    // The 200 ms limit keeps the test short. The host holds the connection open without answering,
    // so only the timeout can end the wait; the client's close then lets the host's thread finish.
    LocalDomainService quick(locations, std::chrono::milliseconds(200));
    auto manager = quick.managerForDomain(record("wendra"));
    TestHost host(locations.socketPath, "");
    auto e = signal(*manager, kWorkingSetContainerItemIdentifier);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().localizedDescription(), "The file provider host could not take the request: waiting for the reply timed out");
}

}  // namespace
}  // namespace fp::test
