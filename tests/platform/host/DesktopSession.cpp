#include "tests/platform/host/DesktopSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <fstream>

extern char** environ;

namespace fp::hosttest {

namespace {

// How long the bus may take to start (sanitizer builds are slow).
constexpr int kStartMs = 30000;

// The path goes in as it is, so it must hold no characters that are special in XML or in a D-Bus
// address.
std::string configFor(const std::string& socket) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" + socket + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// Reads the first five arguments and the action list, leaving hints and timeout unread. The
// replaced id is read only to get past it: a replacement is recorded as a new notification with a
// new id.
int onNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    if (int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body); r < 0) return r;
    std::vector<std::string> actions;
    if (int r = sd_bus_message_enter_container(m, 'a', "s"); r < 0) return r;
    const char* action = nullptr;
    while (sd_bus_message_read(m, "s", &action) > 0) actions.emplace_back(action);
    // Shared by all services in the process, so ids stay distinct between them. It starts at 1
    // because 0 means "no notification" in the protocol.
    static std::atomic<uint32_t> nextId{1};
    const uint32_t id = nextId++;
    // Recorded before the reply goes out, so a caller that has its id can already find the
    // notification in received().
    static_cast<NotificationService*>(userdata)->record({app, summary, body, std::move(actions), id});
    return sd_bus_reply_method_return(m, "u", id);
}

// The number before the strings is the array's length, which sd-bus needs to read the arguments
// after it.
int onGetCapabilities(sd_bus_message* m, void* userdata, sd_bus_error*) {
    if (static_cast<NotificationService*>(userdata)->markup())
        return sd_bus_reply_method_return(m, "as", 2, "body", "body-markup");
    return sd_bus_reply_method_return(m, "as", 1, "body");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", onGetCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

SessionBus::SessionBus(const std::string& folder) {
    const std::string socket = folder + "/bus";
    const std::string config = folder + "/session.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon reads it.
    std::ofstream(config) << configFor(socket);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    // The daemon writes its address to fd 3 once it listens.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on fd 3 loses close-on-exec and survives into the daemon.
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    const std::string configArg = "--config-file=" + config;
    const char* argv[] = {"dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile", "--nosyslog",
                          "--print-address=3", nullptr};
    const int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // posix_spawnp returns the error number itself. pid_ goes back to -1 so that the destructor
    // has nothing to signal.
    if (spawned != 0) {
        pid_ = -1;
        error_ = std::string("cannot start dbus-daemon: ") + std::strerror(spawned);
        ::close(ready[0]);
        return;
    }
    std::string line;
    pollfd pfd{ready[0], POLLIN, 0};
    // This process has closed its write end, so a daemon that exits early ends the loop with a
    // read of 0. The time limit applies to each poll, not to the whole wait.
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, kStartMs) == 1) {
        char buffer[256];
        const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
    }
    ::close(ready[0]);
    // pid_ stays set here, so the destructor still ends the daemon.
    if (line.find('\n') == std::string::npos) {
        error_ = "dbus-daemon did not start listening";
        return;
    }
    address_ = line.substr(0, line.find('\n'));
}

SessionBus::~SessionBus() {
    // kill() with -1 would signal every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child; a signal arriving meanwhile only restarts the wait.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

NotificationService::NotificationService(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { run(); });
}

NotificationService::~NotificationService() {
    stopping_ = true;
    thread_.join();
}

std::vector<ReceivedNotification> NotificationService::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

// Only queues the choice: the connection belongs to run()'s thread, which sends the signal on its
// next turn.
void NotificationService::invoke(uint32_t id, std::string key) {
    std::lock_guard lock(mutex_);
    toInvoke_.emplace_back(id, std::move(key));
}
void NotificationService::record(ReceivedNotification notification) {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(notification));
}

void NotificationService::run() {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    sd_bus_slot* slot = nullptr;
    // The name is requested last, so whoever sees it owned finds the object already there to
    // answer.
    const bool up = sd_bus_set_address(bus, address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
                    sd_bus_start(bus) >= 0 &&
                    sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/Notifications",
                                             "org.freedesktop.Notifications", kVtable, this) >= 0 &&
                    sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) >= 0;
    ready_ = up;
    while (up && !stopping_) {
        std::vector<std::pair<uint32_t, std::string>> invoking;
        {
            std::lock_guard lock(mutex_);
            // Taken out under the lock and sent without it; handlers run by sd_bus_process() take
            // the same mutex in record().
            invoking.swap(toInvoke_);
        }
        for (const auto& [id, key] : invoking)
            (void)sd_bus_emit_signal(bus, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                     "ActionInvoked", "us", id, key.c_str());
        // Above 0 means something was handled and more may be waiting, so the loop goes round
        // without sleeping.
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r == 0) (void)sd_bus_wait(bus, 20000);  // µs: stop() is seen within 20 ms
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
}

}  // namespace fp::hosttest
