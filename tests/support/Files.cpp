/*
 * Moves whole files between disk and strings through raw descriptors. Reading hands errors back to
 * the caller, as a number or as text, while writing reports them as test failures.
 */
#include "tests/support/Files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace wendra::test {

int readFile(const std::string& path, std::string& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    // Saved before close(), which may overwrite errno. After a failed read `out` keeps the bytes
    // that had arrived.
    const int error = n < 0 ? errno : 0;
    ::close(fd);
    return error;
}

std::string contents(const std::string& path) {
    std::string out;
    const int error = readFile(path, out);
    return error ? "<errno " + std::to_string(error) + ">" : out;
}

void writeFile(const std::string& path, const std::string& bytes, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
        return;
    }
    // One write() may take only part of the bytes, so `done` marks where the next one starts; an
    // interrupted call is repeated.
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ADD_FAILURE() << "write " << path << ": " << std::strerror(errno);
            ::close(fd);
            return;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ADD_FAILURE() << "close " << path << ": " << std::strerror(errno);
}

}  // namespace wendra::test
