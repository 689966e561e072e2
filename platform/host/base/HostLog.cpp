#include "platform/host/base/HostLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "common/LogText.h"
#include "platform/host/base/Mutex.h"
#include "platform/manager/FileOps.h"

namespace fp::host {

namespace {

constexpr off_t kRotationBytes = 2000000;

Mutex mutex;
std::string file FP_GUARDED_BY(mutex);  // empty: standard error

// Appends one line to `path`, first setting a file past the limit aside; false when the file
// cannot be written. One write on an O_APPEND descriptor, so lines never interleave. A link at
// either name is replaced, never followed.
bool appendRotating(const std::string& path, const std::string& line) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_size > kRotationBytes) {
        const std::string old = path + ".old";
        ::unlink(old.c_str());
        ::rename(path.c_str(), old.c_str());
    }
    const int fd = detail::openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return false;
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return ::close(fd) == 0 && written;
}

}  // namespace

void logToFile(std::string path) {
    MutexLock lock(mutex);
    file = std::move(path);
}

void hostLog(std::string_view domain, std::string_view message) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string line = std::string(stamp) + " fileproviderd";
    if (!domain.empty()) line.append("[").append(common::logLineText(domain)).append("]");
    line += ": ";
    line += common::logLineText(message);
    line += '\n';
    MutexLock lock(mutex);
    // A log file that cannot be written leaves the line on standard error rather than nowhere.
    if (!file.empty() && appendRotating(file, line)) return;
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace fp::host
