// wendra-drive-signin: signs this computer in to a Wendra drive (asks for the server and a
// token, checks them with the server, stores the account through `wendra-drive --configure`,
// registers the drive and starts the user units), or, with --sign-out, undoes all of that.
// The token is read without echo or from standard input, and handed on only through a pipe.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/signin/SignIn.h"
#include "core/DriveShared.h"

extern char** environ;

namespace {

constexpr const char* kUsage =
    "usage: wendra-drive-signin [--server URL] [--device NAME] [--no-start] [--wait]\n"
    "       wendra-drive-signin --sign-out [--discard-unsent] [--no-start]\n"
    "\n"
    "Signs this computer in to a Wendra drive: asks for the server address (unless --server\n"
    "gives it; signing in again, the stored one is the default) and an access token, checks\n"
    "both with the server, stores the account, registers the drive and starts it now and at\n"
    "every login (systemd user units fileproviderd.service and wendra-drive-agent.service).\n"
    "The drive then appears as ~/Wendra Drive. Signing in again with a new token, the running\n"
    "drive takes it up at once and sends what waited, without a restart.\n"
    "\n"
    "On a terminal the token is asked for without echo; otherwise the first line of standard\n"
    "input is the token:  printf '%s\\n' \"$TOKEN\" | wendra-drive-signin --server URL\n"
    "\n"
    "  --server URL   the server, e.g. https://drive.example.com (https:// when no scheme is\n"
    "                 given; http:// only for this machine)\n"
    "  --device NAME  this computer's name as the account shows it (default: the host name)\n"
    "  --no-start     leave the systemd user units alone\n"
    "  --sign-out     stop and disable the units, remove the drive with everything kept for it\n"
    "                 here (changes not yet sent included) and forget the account\n"
    "                 (with changes not yet sent it names them and stops, unless\n"
    "                 --discard-unsent says to drop them)\n"
    "  --wait         on a terminal, wait for Enter before ending (for a window opened for it)\n"
    "  -h, --help     this text; see also wendra-drive-signin(1)\n"
    "\n"
    "SSL_CERT_FILE names extra certificate authorities to trust (a private one, for example).\n";

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr size_t kMaxLine = 65536;
const std::vector<std::string> kUnits{"fileproviderd.service", "wendra-drive-agent.service"};

int fail(const std::string& message) {
    std::cerr << "wendra-drive-signin: " << message << "\n";
    return kExitFailed;
}

// The terminal's settings while the token is typed without echo; put back on every way out,
// signals included.
termios savedTerminal{};
volatile sig_atomic_t echoOff = 0;

void restoreTerminal() {
    if (echoOff) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        echoOff = 0;
    }
}

extern "C" void stopWhileEchoOff(int signal) {
    restoreTerminal();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// One line of standard input without its line end; absent at once at the end of input, on a
// read error or past the limit.
std::optional<std::string> readLine() {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
        if (c == '\n') break;
        if (line.size() >= kMaxLine) return std::nullopt;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> ask(const std::string& prompt, bool hidden) {
    std::cerr << prompt << std::flush;
    if (hidden && ::tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
        termios quiet = savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) ::signal(s, stopWhileEchoOff);
        echoOff = 1;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    auto line = readLine();
    if (hidden) {
        restoreTerminal();
        std::cerr << "\n";
    }
    return line;
}

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

struct Finished {
    int exitCode = -1;  // -1: not started, or ended by a signal
    std::string out;
};

// Runs a program (looked up in PATH when the name has no slash) and waits for it. `input`,
// when given, is its whole standard input through a pipe; its standard output is kept when
// `keepOut`, else shown; with `quiet` both its outputs go nowhere.
Finished run(const std::vector<std::string>& argv, const std::optional<std::string>& input, bool keepOut, bool quiet) {
    Finished finished;
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if ((input && ::pipe2(in, O_CLOEXEC) != 0) || (keepOut && ::pipe2(out, O_CLOEXEC) != 0)) {
        for (int fd : {in[0], in[1]}) {
            if (fd >= 0) ::close(fd);
        }
        return finished;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    if (keepOut) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (quiet) {
        if (!keepOut) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {in[0], out[1]}) {
        if (fd >= 0) ::close(fd);
    }
    if (input) {
        if (spawned == 0) {
            size_t sent = 0;
            while (sent < input->size()) {
                const ssize_t n = ::write(in[1], input->data() + sent, input->size() - sent);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
        }
        ::close(in[1]);
    }
    if (keepOut) {
        char buffer[4096];
        ssize_t n = 0;
        while (spawned == 0 && ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
            if (n > 0) finished.out.append(buffer, static_cast<size_t>(n));
        }
        ::close(out[0]);
    }
    if (spawned != 0) return finished;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) finished.exitCode = WEXITSTATUS(status);
    return finished;
}

// The agent's one JSON line, or an object saying why there is none.
nlohmann::json agentCommand(const std::filesystem::path& agent, const std::string& option,
                            const std::optional<std::string>& input = std::nullopt) {
    const Finished finished = run({agent.string(), option}, input, true, false);
    if (finished.exitCode < 0) return {{"ok", false}, {"error", "cannot run " + agent.string()}};
    auto object = nlohmann::json::parse(finished.out, nullptr, false);
    if (!object.is_object()) return {{"ok", false}, {"error", agent.string() + " " + option + " gave no answer"}};
    return object;
}

bool agentSucceeded(const nlohmann::json& answer) {
    const auto ok = answer.find("ok");
    return ok != answer.end() && ok->is_boolean() && ok->get<bool>();
}
// A text field of the agent's answer, or `otherwise`.
std::string agentText(const nlohmann::json& answer, const char* key, const std::string& otherwise) {
    const auto found = answer.find(key);
    return found != answer.end() && found->is_string() ? found->get<std::string>() : otherwise;
}
std::string agentError(const nlohmann::json& answer) { return agentText(answer, "error", "unknown error"); }

std::vector<std::string> systemctl(std::vector<std::string> verb) {
    std::vector<std::string> argv{"systemctl", "--user"};
    argv.insert(argv.end(), verb.begin(), verb.end());
    return argv;
}

// Whether this session has a systemd user manager to talk to.
bool userManagerRuns() { return run(systemctl({"show-environment"}), std::nullopt, false, true).exitCode == 0; }

std::string unitList() {
    std::string text;
    for (const auto& unit : kUnits) text += (text.empty() ? "" : " ") + unit;
    return text;
}

std::string hostName() {
    char name[256] = {0};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Linux";
    return name;
}

// ${XDG_...:-$HOME/fallback} as the base-directory convention reads it.
std::filesystem::path baseDirectory(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / fallback;
}

// The changes of the drive not yet on the server, as its host last wrote them down: a line
// each ("~/Wendra Drive/Studio/a.txt (new)"), and how many there are in all.
std::pair<int64_t, std::vector<std::string>> unsentChanges() {
    const auto data = baseDirectory("XDG_STATE_HOME", ".local/state") / "fileprovider/domains/wendra/data";
    std::ifstream in(data / "status.json");
    if (!in) return {0, {}};
    std::stringstream text;
    text << in.rdbuf();
    const auto status = nlohmann::json::parse(text.str(), nullptr, false);
    if (!status.is_object() || !status.contains("pending") || !status["pending"].is_number_integer()) return {0, {}};
    std::vector<std::string> lines;
    const std::string mount = "~/Wendra Drive/";
    for (const char* key : {"waiting", "keptBack"}) {
        if (!status.contains(key) || !status[key].is_array()) continue;
        for (const auto& entry : status[key]) {
            if (!entry.is_object()) continue;
            std::string line;
            if (entry.contains("path") && entry["path"].is_string()) line = mount + entry["path"].get<std::string>();
            else if (entry.contains("copy") && entry["copy"].is_string()) line = entry["copy"].get<std::string>();
            else line = "an item deleted here";
            if (entry.contains("change") && entry["change"].is_string()) line += " (" + entry["change"].get<std::string>() + ")";
            else line += " (kept back)";
            lines.push_back(line);
        }
    }
    return {status["pending"].get<int64_t>(), lines};
}

// What the host installed for the file managers, which would call programs that may be
// removed next; the running host removes them itself, but it is stopped first here.
void removeDesktopMenus() {
    const auto data = baseDirectory("XDG_DATA_HOME", ".local/share");
    std::error_code ignored;
    std::filesystem::remove(data / "fileprovider/menus/wendra.json", ignored);
    std::filesystem::remove(data / "kio/servicemenus/fileprovider-wendra.desktop", ignored);
    bool others = false;
    for (const auto& entry : std::filesystem::directory_iterator(data / "fileprovider/menus", ignored))
        if (entry.path().extension() == ".json") others = true;
    if (!others) std::filesystem::remove(data / "nautilus-python/extensions/fileprovider_menus.py", ignored);
}

int signOut(const std::filesystem::path& agent, bool noStart, bool discardUnsent) {
    // Signing out removes what this computer keeps for the drive: changes not yet on the server
    // would go with it. They are named, and nothing is done unless the user says to drop them.
    const auto [unsent, which] = unsentChanges();
    if (unsent > 0 && !discardUnsent) {
        std::cerr << "wendra-drive-signin: " << unsent << (unsent == 1 ? " change is" : " changes are")
                  << " not yet on the server, and signing out would lose " << (unsent == 1 ? "it" : "them") << ":\n";
        for (const auto& line : which) std::cerr << "  " << line << "\n";
        std::cerr << "Let them go out first (the drive must be running and online; fileproviderctl status shows what is\n"
                     "left), copy what you want to keep out of ~/Wendra Drive, or sign out with --discard-unsent to drop them.\n";
        return kExitFailed;
    }

    if (noStart) {
        std::cout << "Leaving the user units alone (--no-start).\n";
    } else if (!userManagerRuns()) {
        std::cout << "No systemd user manager runs in this session: stop fileproviderd and wendra-drive yourself if they run.\n";
    } else {
        std::vector<std::string> verb{"disable", "--now"};
        verb.insert(verb.end(), kUnits.rbegin(), kUnits.rend());
        if (run(systemctl(verb), std::nullopt, false, false).exitCode != 0) {
            std::cerr << "wendra-drive-signin: could not stop the user units (" << unitList() << "); removing the drive anyway.\n";
        }
    }
    const auto answer = agentCommand(agent, "--unregister");
    if (!agentSucceeded(answer)) return fail("could not remove the drive: " + agentError(answer));
    removeDesktopMenus();
    std::cout << "Signed out: the drive is removed from this computer and the account forgotten"
              << (unsent > 0 ? " (" + std::to_string(unsent) + " unsent changes dropped, as asked)" : std::string()) << ".\n";
    return 0;
}

int signIn(const std::filesystem::path& agent, std::optional<std::string> serverText, std::optional<std::string> device,
           bool noStart) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    // Signing in again (the token was refused, or expired): the stored server and device are
    // the defaults, so only a new token is asked for.
    const auto previous = wendra::DriveShared::loadConfig();
    if (!serverText) {
        if (!terminal && !previous) {
            std::cerr << "wendra-drive-signin: give the server with --server when the token comes from standard input\n";
            return kExitUsage;
        }
        if (!terminal) {
            serverText = previous->baseUrl;
        } else if (previous) {
            serverText = ask("Server address [" + previous->baseUrl + "]: ", false);
            if (!serverText || trimmed(*serverText).empty()) serverText = previous->baseUrl;
        } else {
            serverText = ask("Server address: ", false);
        }
        if (!serverText) return fail("no server address given");
    }
    const auto parsed = wendra::signin::parseServerAddress(*serverText);
    if (const auto* refused = std::get_if<wendra::signin::Refusal>(&parsed)) return fail(refused->message);
    const auto& server = std::get<wendra::signin::ServerAddress>(parsed);

    auto typed = terminal ? ask("Access token for " + server.url + " (not shown): ", true) : readLine();
    const std::string token = trimmed(typed.value_or(""));
    typed.reset();
    if (token.empty()) return fail("no access token given");
    for (unsigned char c : token) {
        if (c <= ' ' || c == 0x7f) return fail("the access token holds spaces or control characters: copy it again");
    }

    wendra::DriveConfig config;
    config.baseUrl = server.url;
    config.token = token;
    const bool sameServer = previous && previous->baseUrl == server.url;
    config.device = device.value_or(sameServer ? previous->device : hostName());
    const auto checked = wendra::signin::checkAccount(config, server);
    if (const auto* refused = std::get_if<wendra::signin::Refusal>(&checked)) return fail(refused->message);
    const auto& me = std::get<wendra::MeResponse>(checked);
    config.accountName = me.user.name;
    config.accountEmail = me.user.email;

    const auto configured = agentCommand(agent, "--configure", wendra::encodeDriveConfig(config).dump());
    if (!agentSucceeded(configured)) return fail("could not store the account: " + agentError(configured));
    const auto registered = agentCommand(agent, "--register");
    if (!agentSucceeded(registered)) return fail("could not register the drive: " + agentError(registered));
    const std::string folder = agentText(registered, "folder", "");
    std::cout << "Signed in to " << server.url << " as " << me.user.name << " <" << me.user.email << "> from "
              << config.device << ".\n";
    // The same account again (a new token): the running drive takes it up by itself, and what
    // waited on this computer goes out now; nothing needs a restart.
    const bool sameAccount = sameServer && previous->accountEmail == config.accountEmail;
    if (sameAccount) std::cout << "Changes waiting on this computer go out now.\n";

    if (noStart) {
        std::cout << "Leaving the user units alone (--no-start): run fileproviderd and wendra-drive to see the drive.\n";
        return 0;
    }
    if (!userManagerRuns()) {
        std::cout << "No systemd user manager runs in this session, so the drive does not start by itself.\n"
                     "Run fileproviderd and wendra-drive, or, in a session with one: systemctl --user enable --now "
                  << unitList() << "\n";
        return 0;
    }
    // Signing in is asking for the drive now: a unit stopped by its start limit may start again.
    // Only a unit in that state has anything to reset, so its answer tells nothing.
    std::vector<std::string> resetFailed{"reset-failed"};
    resetFailed.insert(resetFailed.end(), kUnits.begin(), kUnits.end());
    (void)run(systemctl(resetFailed), std::nullopt, false, true);
    // The running units keep the account they started with for the life of the process, and
    // whether it was this one cannot be told from here (a sign-out with --no-start leaves them
    // running without a configuration): restart what runs, then start what does not, so that a
    // first start is not followed by a restart at once.
    // Another account or server: the running programs start afresh with it. The same account
    // with a new token is taken up while they run (nothing to restart).
    std::vector<std::string> restart{"try-restart"};
    restart.insert(restart.end(), kUnits.begin(), kUnits.end());
    if (!sameAccount && run(systemctl(restart), std::nullopt, false, false).exitCode != 0) {
        return fail("the account is stored, but the user units did not restart: see systemctl --user status " + unitList());
    }
    std::vector<std::string> enable{"enable", "--now"};
    enable.insert(enable.end(), kUnits.begin(), kUnits.end());
    if (run(systemctl(enable), std::nullopt, false, false).exitCode != 0) {
        return fail("the account is stored, but the user units did not start: see systemctl --user status " + unitList());
    }
    std::cout << "Wendra Drive starts now and at every login" << (folder.empty() ? "." : ": " + folder) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // The token passes through this process's memory: no core dump or same-user debugger.
    ::prctl(PR_SET_DUMPABLE, 0);

    std::optional<std::string> server;
    std::optional<std::string> device;
    bool noStart = false;
    bool signingOut = false;
    bool waitAtEnd = false;
    bool discardUnsent = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--server" && i + 1 < argc) {
            server = argv[++i];
        } else if (arg == "--device" && i + 1 < argc && argv[i + 1][0] != '\0') {
            device = argv[++i];
        } else if (arg == "--no-start") {
            noStart = true;
        } else if (arg == "--sign-out") {
            signingOut = true;
        } else if (arg == "--discard-unsent") {
            discardUnsent = true;
        } else if (arg == "--wait") {
            waitAtEnd = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--version") {
            std::cout << "wendra-drive-signin " WENDRA_VERSION "\n";
            return 0;
        } else {
            std::cerr << "wendra-drive-signin: bad argument " << arg << "\n" << kUsage;
            return kExitUsage;
        }
    }
    if (signingOut && (server || device)) {
        std::cerr << "wendra-drive-signin: --sign-out takes no --server or --device\n" << kUsage;
        return kExitUsage;
    }

    // The agent installed (or built) beside this program stores the account and the domain.
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto agent = self.parent_path() / "wendra-drive";
    if (error || ::access(agent.c_str(), X_OK) != 0) return fail("the agent wendra-drive is not installed beside this program");

    const int code = signingOut ? signOut(agent, noStart, discardUnsent) : signIn(agent, server, device, noStart);
    // A window opened only for this (the desktop's sign-in entry) stays until it is read.
    if (waitAtEnd && ::isatty(STDIN_FILENO) == 1) {
        std::cerr << "Press Enter to close this window." << std::flush;
        (void)readLine();
    }
    return code;
}
