// BackgroundReaders: the programs that read files for nobody in particular (thumbnailers,
// indexers, crawlers). A read of a cloud-only file's contents by one of them must not start a
// download: a desktop's indexer would otherwise fetch the whole drive, and a thumbnailer every
// picture of a folder shown. The mount asks whether the process behind an open is one of them
// (by its pid, from /proc) and then fails the open at once (EACCES: these programs skip a file
// they may not read and go on); files on this device and pinned files are served to everyone.
// The list is the user's (`fileproviderctl background-readers`, kept in fileproviderd.json),
// the default one when none is set. Each entry names a program as it was started (the file name
// of its first argument, or the kernel's name of the process); "PROGRAM WORD" names a program
// that hosts workers of many kinds by the worker it runs, as one of its arguments or an
// argument's file name without extension ("kioslave5 thumbnail": the file manager's thumbnail
// worker, while its file-copying worker still downloads); "PROGRAM/THREAD" names only the
// program's threads of that name, as the kernel knows them (the request's pid is a thread's):
// "dolphin/dolphin" is the file manager's main thread, which reads the start of files to tell
// their types, while the worker threads it copies files with are named otherwise.
// Thread-safe: the list may change at any time (set); refusals are logged once per process
// and file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/base/Mutex.h"

namespace fp::host {

// A process as the list looks at it.
struct ReaderProcess {
    std::string program;                 // file name of its first argument
    std::string kernelName;              // /proc/PID/comm (at most 15 bytes): the thread's name
    std::vector<std::string> arguments;  // the others
};

// The process with this pid (a thread's id will do); absent when it is gone.
std::optional<ReaderProcess> readerProcess(pid_t pid);

// The entry of `list` that names `process`, if any.
std::optional<std::string> listedAs(const ReaderProcess& process, const std::vector<std::string>& list);

class BackgroundReaders {
public:
    explicit BackgroundReaders(std::vector<std::string> list) : list_(std::move(list)) {}

    void set(std::vector<std::string> list);
    std::vector<std::string> list() const;

    // The program's name when the process `pid` is one of the list's; absent otherwise.
    std::optional<std::string> refuses(pid_t pid) const;
    // True the first time a refusal of this process and file is told (then log it).
    bool firstRefusal(pid_t pid, int64_t localId);

private:
    mutable Mutex mutex_;  // a leaf
    std::vector<std::string> list_ FP_GUARDED_BY(mutex_);
    std::set<std::pair<pid_t, int64_t>> told_ FP_GUARDED_BY(mutex_);
};

}  // namespace fp::host
