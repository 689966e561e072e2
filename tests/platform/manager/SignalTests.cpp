// Signals and re-imports while no host listens: recorded as pending, reported as success.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/platform/manager/ManagerTestSupport.h"
#include "platform/manager/HostProtocol.h"
#include "platform/manager/ManagerErrors.h"

namespace fp::test {
namespace {

// Sends signals and re-imports through a domain manager while no host answers, then reads back
// with takePendingRequests what was recorded. The fixture registers "wendra" and keeps its
// manager, and its cases differ in why nobody answers: no socket file, a socket file nobody
// listens on, or a socket path that falls back to the state root. The last test uses the base
// fixture instead, because it needs a manager for a domain that was not registered.
class NoHostTest : public ManagerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(add(service, record("wendra")).ok());
        manager = service.managerForDomain(record("wendra"));
        ASSERT_NE(manager, nullptr);
    }
    std::shared_ptr<DomainManager> manager;
};

TEST_F(NoHostTest, WithoutASocketFileRequestsBecomePending) {
    ASSERT_FALSE(exists(locations.socketPath));
    EXPECT_TRUE(signal(*manager, kWorkingSetContainerItemIdentifier).ok());
    EXPECT_TRUE(reimport(*manager, kRootContainerItemIdentifier).ok());
    // Repeats the first request. Two entries are expected below, not three, so an equal request is
    // recorded once and keeps its first place in the order.
    EXPECT_TRUE(signal(*manager, kWorkingSetContainerItemIdentifier).ok());
    auto taken = takePendingRequests(locations, "wendra");
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(*taken, (std::vector<HostRequest>{{HostOp::signal, "wendra", kWorkingSetContainerItemIdentifier},
                                                {HostOp::reimport, "wendra", kRootContainerItemIdentifier}}));
}

TEST_F(NoHostTest, ARefusingSocketMeansNoHostToo) {
    // A socket file whose server is gone: connecting is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field; the zeroed struct supplies the terminator.
    std::strncpy(address.sun_path, locations.socketPath.c_str(), sizeof address.sun_path - 1);
    // bind creates the file and close does not remove it, which leaves a path with no listener.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(exists(locations.socketPath));

    EXPECT_TRUE(signal(*manager, kWorkingSetContainerItemIdentifier).ok());
    auto taken = takePendingRequests(locations, "wendra");
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(*taken, (std::vector<HostRequest>{{HostOp::signal, "wendra", kWorkingSetContainerItemIdentifier}}));
}

TEST_F(NoHostTest, SocketInTheStateRootWhenNoRuntimeDir) {
    unsetenv("XDG_RUNTIME_DIR");
    // Built after the variable is gone, so its paths are worked out without a runtime directory.
    LocalDomainService plain;
    ASSERT_TRUE(plain.locations().has_value());
    EXPECT_EQ(plain.locations()->socketPath, locations.stateRoot + "/fileproviderd.sock");
    EXPECT_TRUE(signal(*plain.managerForDomain(record("wendra")), "x").ok());
    EXPECT_EQ(takePendingRequests(locations, "wendra")->size(), 1u);
}

TEST_F(ManagerTest, SignalForAnUnregisteredDomainFailsAndRecordsNothing) {
    ASSERT_TRUE(add(service, record("wendra")).ok());
    // Differs from the registered name only in case. A manager is still handed out, and the
    // missing registration shows up when a request is made.
    auto manager = service.managerForDomain(record("Wendra"));
    ASSERT_NE(manager, nullptr);
    auto e = signal(*manager, kWorkingSetContainerItemIdentifier);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().is(kFileProviderErrorDomain, ManagerErrorCode::providerDomainNotFound));
    EXPECT_EQ(e.error().localizedDescription(), "The file provider domain \"Wendra\" is not registered.");
    e = reimport(*manager, kRootContainerItemIdentifier);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().is(kFileProviderErrorDomain, ManagerErrorCode::providerDomainNotFound));
    EXPECT_FALSE(exists(locations.domainFolder("Wendra")));
}

}  // namespace
}  // namespace fp::test
