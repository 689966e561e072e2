/*
 * Keeps the configuration, two numbers and a log as files in one folder, with copies of some
 * values in memory. Paths start from container(), which works out the folder from the environment
 * and creates it. The two numbers are read from memory first and from their file once, and a write
 * updates memory before the file. recentConfig puts a timed copy over loadConfig. One mutex guards
 * the memory and is released before any file is touched, so slow storage does not hold up other
 * threads.
 */
#include "core/DriveShared.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/AtomicFile.h"
#include "core/Decimal.h"
#include "common/LogText.h"

#ifndef WENDRA_APP_GROUP
// A build can define another group name beforehand. It has to be a string literal, as it is used
// directly as a path component.
#define WENDRA_APP_GROUP "group.com.wendra.drive"
#endif

namespace wendra::DriveShared {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kLogRotationBytes = 2000000;
constexpr auto kRecentConfigAge = std::chrono::duration<double>(30.0);

struct CachedConfig {
    std::optional<DriveConfig> config;
    std::chrono::system_clock::time_point at;
};

// For the two numbers an empty outer optional means the file was not read yet, while a set outer
// with an empty inner means it was read and gave no value. Without that difference a missing file
// would be read again on every call.
struct ProcessState {
    std::mutex mutex;
    std::optional<CachedConfig> cachedConfig;
    std::optional<std::optional<int64_t>> cachedDriveRootId;  // outer: loaded or not
    std::optional<std::optional<int64_t>> cachedSeenCursor;
    std::shared_ptr<Clock> clock = systemClock();
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
ProcessState& state() {
    static ProcessState s;
    return s;
}

// Hands out a shared copy, so setClock can swap the clock while another thread still uses the old
// one.
std::shared_ptr<Clock> currentClock() {
    std::lock_guard lock(state().mutex);
    return state().clock;
}

// An empty variable counts as unset. Callers rely on this when they look at front() without
// testing for an empty string.
std::optional<std::string> environment(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// A folder named by the environment; relative ones are ignored, as the XDG base directory
// rules ask, since they would make every path depend on the working folder.
std::optional<fs::path> absoluteEnvironment(const char* name) {
    auto value = environment(name);
    if (!value || value->front() != '/') return std::nullopt;
    return fs::path(*value);
}

// A relative HOME is passed over like a missing one, and the user database is asked next.
std::optional<fs::path> homeDirectory() {
    if (auto home = absoluteEnvironment("HOME")) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return fs::path(pw->pw_dir);
    return std::nullopt;
}

// The platform's group container: the per-user data folder named after the group.
std::optional<fs::path> groupContainer() {
    if (auto data = absoluteEnvironment("XDG_DATA_HOME")) return *data / WENDRA_APP_GROUP;
    if (auto home = homeDirectory()) return *home / ".local/share" / WENDRA_APP_GROUP;
    return std::nullopt;
}

// Makes each missing level of an absolute path, private to the user.
void makeDirectories(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    fs::path partial;
    // For /a/b this tries "/", "/a" and "/a/b" in turn. mkdir fails on levels that exist, which is
    // harmless and leaves their permissions alone. Other failures are not reported here; they show
    // when a file in the folder is opened.
    for (const auto& part : dir) {
        partial /= part;
        ::mkdir(partial.c_str(), 0700);
    }
}

// Surrounding white space is cut before parsing, so a file holding "42" and a line break still
// gives 42.
std::optional<int64_t> readStateFile(const char* name) {
    auto text = readWholeFile(container() / name);
    if (!text) return std::nullopt;
    std::string_view t = *text;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    return parseDecimal(t);
}

void writeStateFile(const char* name, std::optional<int64_t> value) {
    auto path = container() / name;
    if (value) {
        // Flushed, the seen cursor too although it follows every change page: a power loss
        // could otherwise leave an empty file, read as no cursor, and the server checks
        // nothing against a missing one.
        (void)replaceFileAtomically(path, std::to_string(*value));
    } else {
        ::unlink(path.c_str());
    }
}

// The pointer to member selects which of the two caches to use, so both share the same locking.
std::optional<int64_t> cachedRead(std::optional<std::optional<int64_t>> ProcessState::*cache, const char* name) {
    {
        std::lock_guard lock(state().mutex);
        if (auto& c = state().*cache) return *c;
    }
    // Read outside the lock; concurrent first readers read the same file.
    auto value = readStateFile(name);
    std::lock_guard lock(state().mutex);
    auto& c = state().*cache;
    // A cachedWrite may have stored a newer value while the file was being read. Filling only an
    // empty cache keeps that value from being replaced by the older one from the file.
    if (!c) c = value;
    return *c;
}

// Memory changes first and the lock is dropped before the flush, so readers see the new value
// without waiting for the disk.
void cachedWrite(std::optional<std::optional<int64_t>> ProcessState::*cache, const char* name,
                 std::optional<int64_t> value) {
    {
        std::lock_guard lock(state().mutex);
        state().*cache = value;
    }
    writeStateFile(name, value);
}

// Gives UTC in whole seconds. gmtime_r fills a local struct, whereas gmtime would share one
// between the threads that log.
std::string timestamp(std::chrono::system_clock::time_point at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

}  // namespace

Result<void> checkEnvironment() {
    // This test has to come before homeDirectory, which would skip a relative HOME and could still
    // succeed through the user database.
    if (auto home = environment("HOME"); home && home->front() != '/')
        return PlatformError{kWendraErrorDomain, 0, "HOME is not an absolute path: " + *home};
    if (!homeDirectory()) return PlatformError{kWendraErrorDomain, 0, "The home folder is unknown: HOME is not set and the user has none."};
    return {};
}

fs::path container() {
    fs::path dir;
    if (auto group = groupContainer()) {
        dir = *group;
    } else {
        dir = fs::path("/") / "Library/Group Containers" / WENDRA_APP_GROUP;
    }
    // Runs on every call, so a folder removed while the process is running is made again at the
    // next use.
    makeDirectories(dir);
    return dir;
}

std::optional<DriveConfig> loadConfig() {
    // Once set, the variable decides alone: text that does not decode gives no configuration, and
    // config.json is not tried instead.
    if (const char* json = std::getenv("WN_DRIVE_CONFIG_JSON")) {
        auto config = decodeDriveConfig(json);
        if (!config) return std::nullopt;
        return std::move(config).value();
    }
    auto bytes = readWholeFile(container() / "config.json");
    if (!bytes) return std::nullopt;
    auto config = decodeDriveConfig(*bytes);
    if (!config) return std::nullopt;
    return std::move(config).value();
}

Result<void> saveConfig(const DriveConfig& config) {
    auto path = container() / "config.json";
    auto written = replaceFileAtomically(path, encodeDriveConfig(config).dump(), 0600);
    if (!written) return written;
    // A failure here is returned although the new content is already in place.
    if (::chmod(path.c_str(), 0600) != 0) return fileSystemError("set permissions of", path.string());
    return {};
}

void clearConfig() {
    auto dir = container();
    ::unlink((dir / "config.json").c_str());
    ::unlink((dir / "areas").c_str());
    // The setters are used instead of unlinking the files here, so the cached numbers are
    // forgotten together with their files.
    setDriveRootId(std::nullopt);
    setSeenCursor(std::nullopt);
}

std::optional<DriveConfig> recentConfig() {
    // Taken before loading, so the age counts from the start of the load. A copy 29.9 seconds old
    // is still served; at 30 it is loaded again. Threads that find it expired together may each
    // load, and the last to finish is kept.
    auto now = currentClock()->now();
    {
        std::lock_guard lock(state().mutex);
        if (auto& cached = state().cachedConfig; cached && now - cached->at < kRecentConfigAge) return cached->config;
    }
    auto config = loadConfig();
    std::lock_guard lock(state().mutex);
    state().cachedConfig = CachedConfig{config, now};
    return config;
}

std::optional<int64_t> driveRootId() { return cachedRead(&ProcessState::cachedDriveRootId, "drive-root"); }
void setDriveRootId(std::optional<int64_t> value) { cachedWrite(&ProcessState::cachedDriveRootId, "drive-root", value); }
std::optional<int64_t> seenCursor() { return cachedRead(&ProcessState::cachedSeenCursor, "seen-cursor"); }
void setSeenCursor(std::optional<int64_t> value) { cachedWrite(&ProcessState::cachedSeenCursor, "seen-cursor", value); }

fs::path logPath() { return container() / "drive.log"; }

void log(std::string_view message) {
    std::string line = timestamp(currentClock()->now());
    line += ' ';
    line += common::logLineText(message);
    line += '\n';
    auto path = logPath();
    struct stat st{};
    // The size is checked before the append, so the log can pass the limit by one line or more
    // when processes write together. At exactly 2000000 bytes it stays; at 2000001 it becomes
    // drive.log.old, replacing the previous one, so one older log is kept.
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogRotationBytes) {
        auto old = path;
        old += ".old";
        ::unlink(old.c_str());
        ::rename(path.c_str(), old.c_str());
    }
    // One write on an O_APPEND descriptor: lines of two processes never interleave.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // Logging has no way to report trouble: if the file cannot be opened, the line is dropped and
    // the caller goes on.
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

// The clock is kept, so one set by setClock stays in force; the next reads go back to the files.
void resetProcessState() {
    std::lock_guard lock(state().mutex);
    state().cachedConfig.reset();
    state().cachedDriveRootId.reset();
    state().cachedSeenCursor.reset();
}

// A null clock brings the system clock back, so currentClock can be dereferenced without a check.
void setClock(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(state().mutex);
    state().clock = clock ? std::move(clock) : systemClock();
}

}  // namespace wendra::DriveShared
