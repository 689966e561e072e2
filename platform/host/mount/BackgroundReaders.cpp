/*
 * Decides whether a process is one of a configured list of background readers, going by its names
 * and arguments in /proc. refuses reads the process, takes a copy of the list and matches the two;
 * firstRefusal then lets a caller log each pair of process and file once. The mutex guards the
 * list and the remembered pairs, and is not held while /proc is read.
 */
#include "platform/host/mount/BackgroundReaders.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fp::host {

namespace {

// More than a command line of any reader the list names needs.
constexpr size_t kMaxProcFileBytes = 16 * 1024;
// The kernel keeps this much of a thread's name.
constexpr size_t kKernelNameLength = 15;
// Refusals remembered for the log before it starts over.
constexpr size_t kMaxTold = 4096;

// Absent only when the file cannot be opened, as when the process has ended; a later read error
// returns what came before it. The limit is tested before each read, so the text can pass it by
// less than one buffer.
std::optional<std::string> readProcFile(pid_t pid, const char* name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (text.size() < kMaxProcFileBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string fileName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Cuts at the first dot, so a.tar.gz gives a; a name that starts with a dot stays whole.
std::string withoutExtension(const std::string& name) {
    const size_t dot = name.find('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

std::optional<ReaderProcess> readerProcess(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    // For a thread's id, comm is that thread's own name while cmdline is the whole process's,
    // which is what lets PROGRAM/THREAD entries work. Without cmdline the process is still
    // returned, with an empty program.
    auto comm = readProcFile(pid, "comm");
    if (!comm) return std::nullopt;
    ReaderProcess process;
    // The kernel ends comm with a newline, which would defeat every comparison.
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    process.kernelName = std::move(*comm);
    if (const auto cmdline = readProcFile(pid, "cmdline")) {
        size_t at = 0;
        bool first = true;
        while (at < cmdline->size()) {
            // Arguments are separated by NULs; the last may lack one when the text was cut at the
            // limit. Empty arguments are kept.
            size_t end = cmdline->find('\0', at);
            if (end == std::string::npos) end = cmdline->size();
            std::string argument = cmdline->substr(at, end - at);
            if (first) process.program = fileName(argument);
            else process.arguments.push_back(std::move(argument));
            first = false;
            at = end + 1;
        }
    }
    return process;
}

// The first matching entry wins. An entry is PROGRAM, PROGRAM/THREAD or PROGRAM WORD; the slash
// has its meaning only when there is no space.
std::optional<std::string> listedAs(const ReaderProcess& process, const std::vector<std::string>& list) {
    for (const std::string& entry : list) {
        const size_t space = entry.find(' ');
        std::string program = entry.substr(0, space);
        // PROGRAM/THREAD: only the program's threads of that name.
        std::optional<std::string> thread;
        if (const size_t slash = program.find('/'); slash != std::string::npos && space == std::string::npos) {
            // Cut as the kernel cuts it, or a long name could not match: background-worker-1
            // becomes background-work.
            thread = program.substr(slash + 1).substr(0, kKernelNameLength);
            program.resize(slash);
        }
        // An empty name would otherwise equal the empty program of a process without a command
        // line.
        if (program.empty()) continue;
        if (thread) {
            if (program == process.program && *thread == process.kernelName) return entry;
            continue;
        }
        const bool named = program == process.program || (!process.kernelName.empty() && program == process.kernelName);
        if (!named) continue;
        if (space == std::string::npos) return entry;
        const std::string word = entry.substr(space + 1);
        // The word must equal one whole argument or its file name up to the first dot: python3
        // indexer matches python3 run with /opt/indexer.py.
        const bool runs = std::any_of(process.arguments.begin(), process.arguments.end(), [&](const std::string& argument) {
            return argument == word || withoutExtension(fileName(argument)) == word;
        });
        if (runs) return entry;
    }
    return std::nullopt;
}

void BackgroundReaders::set(std::vector<std::string> list) {
    MutexLock lock(mutex_);
    list_ = std::move(list);
}

std::vector<std::string> BackgroundReaders::list() const {
    MutexLock lock(mutex_);
    return list_;
}

// Absent means not refused, which includes a process that can no longer be read. The name returned
// is the process's, not the list entry.
std::optional<std::string> BackgroundReaders::refuses(pid_t pid) const {
    const auto process = readerProcess(pid);
    if (!process) return std::nullopt;
    const auto entry = listedAs(*process, list());
    if (!entry) return std::nullopt;
    return process->program.empty() ? process->kernelName : process->program;
}

bool BackgroundReaders::firstRefusal(pid_t pid, int64_t localId) {
    MutexLock lock(mutex_);
    // Clearing bounds the memory; pairs told before then count as first again.
    if (told_.size() >= kMaxTold) told_.clear();
    return told_.insert({pid, localId}).second;
}

}  // namespace fp::host
