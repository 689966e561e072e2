/*
 * Small services for the rest of the core: a shared wall clock, strict decimal parsing, atomic
 * file replacement and whole-file reading. The pieces are independent of each other and share no
 * state beyond the one clock instance. Parsing reports bad input as an empty optional, while the
 * file functions return errors as Result values.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/AtomicFile.h"
#include "core/AtomicFile.h"
#include "core/Clock.h"
#include "core/Decimal.h"

namespace wendra {

namespace {
class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// Closes a descriptor on every path.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { if (fd_ >= 0) ::close(fd_); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }

private:
    int fd_;
};
}  // namespace

std::shared_ptr<Clock> systemClock() {
    // Built on the first call, which the language makes thread-safe; later calls share the same
    // instance.
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

// The whole text must be digits after an optional sign: "+7" gives 7, while "12a" and " 7" give
// nothing.
std::optional<int64_t> parseDecimal(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // Rejects empty text and a lone sign, which would otherwise parse as 0.
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so INT64_MIN parses without overflow.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. Division truncates toward
        // zero: at -922337203685477580 a digit 8 passes and lands exactly on INT64_MIN, while a 9
        // makes the bound -922337203685477579 and is refused.
        if (value < (INT64_MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // 9223372036854775808 without a minus gets this far, but its negation does not fit.
        if (value == INT64_MIN) return std::nullopt;
        return -value;
    }
    return value;
}

Result<void> replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    auto replaced = common::replaceFileAtomically(path.string(), bytes, mode);
    if (!replaced) {
        auto failure = std::move(replaced).takeError();
        return FileSystemError{failure.error, std::move(failure.operation), std::move(failure.path)};
    }
    return {};
}

Result<std::string> readWholeFile(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fileSystemError("open", path.string());
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any byte arrived, so it is retried.
            if (errno == EINTR) continue;
            return fileSystemError("read", path.string());
        }
        // Zero marks the end of the file; a short read just loops again.
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace wendra
