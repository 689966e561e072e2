// wendra-devserver: runs the development drive server until SIGINT or SIGTERM.
// Prints the base URL as its first line so that scripts can start it on a free port.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "DevServer.h"

namespace {

constexpr const char* kUsage =
    "usage: wendra-devserver --port N|0 --token T [--admin-token T] [--data DIR] [--seed]\n"
    "                        [--chunk-size N] [--log]\n";

bool parseNumber(const char* text, int64_t& out) {
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, out);
    return *text != '\0' && ec == std::errc() && ptr == end;
}

}  // namespace

int main(int argc, char** argv) {
    wendra::devserver::DevServerOptions options;
    bool portGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        int64_t number = 0;
        if (arg == "--port" && hasValue && parseNumber(argv[i + 1], number) && number >= 0 && number <= 65535) {
            options.port = static_cast<int>(number);
            portGiven = true;
            ++i;
        } else if (arg == "--token" && hasValue) {
            options.token = argv[++i];
        } else if (arg == "--admin-token" && hasValue) {
            options.adminToken = argv[++i];
        } else if (arg == "--data" && hasValue) {
            options.store.dataDirectory = argv[++i];
        } else if (arg == "--seed") {
            options.store.seed = true;
        } else if (arg == "--chunk-size" && hasValue && parseNumber(argv[i + 1], number)) {
            options.store.chunkSize = number;
            ++i;
        } else if (arg == "--log") {
            options.logRequests = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            std::cerr << "wendra-devserver: bad argument " << arg << "\n" << kUsage;
            return 2;
        }
    }
    if (!portGiven || options.token.empty()) {
        std::cerr << "wendra-devserver: --port and --token are required\n" << kUsage;
        return 2;
    }

    // Block the stop signals before any thread starts so that only sigwait receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    auto server = wendra::devserver::DevServer::start(std::move(options), error);
    if (!server) {
        std::cerr << "wendra-devserver: " << error << "\n";
        return 1;
    }
    std::cout << server->baseUrl() << std::endl;

    int received = 0;
    sigwait(&stopSignals, &received);
    server->stop();
    return 0;
}
