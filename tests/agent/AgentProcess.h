// Runs the real wendra-drive executable (or another program of the agent's) as a child process with the test's environment
// (HOME and the XDG folders of a TempHome), standard input from a file and standard output
// and error captured into files. Not thread-safe; one owner per child.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/AtomicFile.h"

extern char** environ;

namespace wendra::test {

struct ProcessResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

class AgentProcess {
public:
    // Starts the agent with `args`; `input` becomes its standard input.
    AgentProcess(const std::filesystem::path& workDir, const std::vector<std::string>& args, const std::string& input = "")
        : AgentProcess(WENDRA_DRIVE_EXECUTABLE, workDir, args, input) {}

    // Starts `program` the same way.
    AgentProcess(const std::string& program, const std::filesystem::path& workDir, const std::vector<std::string>& args,
                 const std::string& input) {
        static int serial = 0;
        const std::string base = (workDir / ("child-" + std::to_string(::getpid()) + "-" + std::to_string(++serial))).string();
        inPath_ = base + ".in";
        outPath_ = base + ".out";
        errPath_ = base + ".err";
        (void)replaceFileAtomically(inPath_, input);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, inPath_.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    ~AgentProcess() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (const auto& p : {inPath_, outPath_, errPath_}) ::unlink(p.c_str());
    }

    bool started() const { return pid_ > 0; }
    void signal(int number) { ::kill(pid_, number); }

    ProcessResult wait() {
        ProcessResult result;
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
            waited_ = true;
            if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
        }
        result.out = readWholeFile(outPath_).ok() ? *readWholeFile(outPath_) : "";
        result.err = readWholeFile(errPath_).ok() ? *readWholeFile(errPath_) : "";
        return result;
    }

private:
    pid_t pid_ = -1;
    bool waited_ = false;
    std::string inPath_, outPath_, errPath_;
};

// Runs a program to its end.
inline ProcessResult runProgram(const std::string& program, const std::filesystem::path& workDir,
                                const std::vector<std::string>& args, const std::string& input = "") {
    AgentProcess process(program, workDir, args, input);
    return process.wait();
}

// Runs a command to its end.
inline ProcessResult runAgent(const std::filesystem::path& workDir, const std::vector<std::string>& args,
                              const std::string& input = "") {
    AgentProcess process(workDir, args, input);
    return process.wait();
}

}  // namespace wendra::test
