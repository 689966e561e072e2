// The wendra-devserver program: started on a free port it prints its base URL first, serves
// the token it was given, and ends cleanly on SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

// Runs the server binary as a real child process and judges it by its standard output, its HTTP
// replies and its exit code. launch hands back a Started, which holds the child's pid and a read
// stream on its stdout; the test then has to reap the pid through waitExit and close the stream.
// Reading the first line doubles as the wait for readiness, so it comes before any request.
struct Started {
    pid_t pid = -1;
    FILE* out = nullptr;
};

// Gives pid -1 when pipe or fork fails, which the callers' ASSERT_GT on the pid catches.
Started launch(std::vector<std::string> arguments) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv{const_cast<char*>(WENDRA_DEVSERVER_PATH)};
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(WENDRA_DEVSERVER_PATH, argv.data());
        // Reached only if execv fails; _exit keeps the forked copy from running the test process's
        // exit handlers or flushing its buffers.
        _exit(127);
    }
    // While the parent still held a write end, the pipe would never report end of file and the
    // final fgets would hang.
    close(pipeFds[1]);
    return {pid, fdopen(pipeFds[0], "r")};
}

int waitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal becomes -1, so an exit code of 0 after SIGTERM proves that the program
    // handled the signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DevServerProgram, PrintsItsURLServesAndStopsOnSigterm) {
    Started server = launch({"--port", "0", "--token", "program-token", "--seed", "--chunk-size", "1024"});
    ASSERT_GT(server.pid, 0);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, server.out), nullptr);
    std::string url(line);
    ASSERT_EQ(url.back(), '\n');
    url.pop_back();
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

    httplib::Client client(url);
    auto me = client.Get("/api/v1/files/me", httplib::Headers{{"Authorization", "Bearer program-token"}});
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
    EXPECT_EQ(nlohmann::json::parse(me->body)["chunk_size"], 1024);
    auto refused = client.Get("/api/v1/files/me", httplib::Headers{{"Authorization", "Bearer other"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    kill(server.pid, SIGTERM);
    EXPECT_EQ(waitExit(server.pid), 0);
    // Nothing but the URL is printed, so the token never reaches the output.
    char rest[256] = {};
    EXPECT_EQ(fgets(rest, sizeof rest, server.out), nullptr);
    fclose(server.out);
}

TEST(DevServerProgram, RefusesToStartWithoutATokenOrWithBadArguments) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--port", "0"}, {"--port", "x", "--token", "t"}, {"--token", "t"},
          {"--port", "0", "--token", "t", "--chunk-size", "0"}, {"--port", "0", "--token", "t", "--bogus"}}) {
        Started server = launch(arguments);
        ASSERT_GT(server.pid, 0);
        const int code = waitExit(server.pid);
        EXPECT_NE(code, 0) << arguments.size();
        char line[256] = {};
        EXPECT_EQ(fgets(line, sizeof line, server.out), nullptr);
        fclose(server.out);
    }
}

}  // namespace
