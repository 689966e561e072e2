// What the desktop shows of the drive, with the real provider against the reference server:
// every sync state on a real mount, the file managers' menus the host installs, and their
// command lines run as a file manager runs them.
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/host/desktop/DesktopMenus.h"
#include "tests/platform/host/DesktopSession.h"
#include "tests/platform/host/ReferenceMount.h"

namespace fp::hosttest {
namespace {

// Free helpers read extended attributes, undo desktop entry escaping, split an Exec value and run
// the result, so the tests can follow a menu entry from its file to a finished process. The
// fixture starts a session bus and a notification service, mounts the drive, and puts a recording
// xdg-open first on PATH. Tests then change files through the mount or at the server and poll with
// eventually, because the results arrive asynchronously. A failed attribute read comes back as
// text, so it shows up in a mismatch instead of ending the test.
std::string attributeOf(const std::string& path, const char* name) {
    std::string value(4096, '\0');
    const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
    if (n < 0) {
        std::string text = "<errno ";  // appended: -O3 mistakes "literal" + std::to_string for overlapping copies
        text += std::to_string(errno);
        return text + ">";
    }
    // getxattr returns the byte count and adds no terminator. Without this cut the string would
    // keep its zero padding and compare unequal to a plain literal. A value over 4096 bytes fails
    // with ERANGE and takes the branch above.
    value.resize(static_cast<size_t>(n));
    return value;
}

std::string stateOf(const std::string& path) { return attributeOf(path, "user.fileprovider.state"); }

// The values of `key` in a desktop entry file's groups, in file order, each unescaped as the
// format says (\s \n \t \r \\).
std::vector<std::string> desktopValues(const std::string& text, const std::string& key) {
    std::vector<std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // rfind from position 0 tests for a prefix only, so `Name` matches neither `X-Name=` nor a
        // localised `Name[de]=`. Group headers are not looked at.
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string value;
        for (size_t i = key.size() + 1; i < line.size(); ++i) {
            // A backslash that ends the line has nothing to escape and is kept. Otherwise it is
            // dropped and the next character decides: `a\sb` gives `a b`, and `\\` falls through
            // to a single backslash.
            if (line[i] != '\\' || i + 1 == line.size()) {
                value += line[i];
                continue;
            }
            const char e = line[++i];
            value += e == 's' ? ' ' : e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
        values.push_back(value);
    }
    return values;
}

// An Exec value split into arguments as the desktop entry format says: double-quoted
// arguments with \" \` \$ \\ escapes, %% a percent sign, %F replaced by the files.
std::vector<std::string> execArguments(const std::string& exec, const std::vector<std::string>& files) {
    std::vector<std::string> argv;
    std::string current;
    // inWord is kept apart from `current` being non-empty, so that a quoted empty argument `""`
    // still counts as an argument.
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            // Inside quotes a backslash makes the next character literal, whichever it is, and a
            // lone percent sign stays. So `"a\$b %% c"` becomes the one argument `a$b % c`.
            if (c == '\\' && i + 1 < exec.size()) current += exec[++i];
            else if (c == '"') quoted = false;
            else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') current += exec[i++];
            else current += c;
        } else if (c == ' ') {
            // Several spaces in a row add no empty arguments, since inWord is already false at the
            // second one.
            if (inWord) argv.push_back(current);
            current.clear();
            inWord = false;
        } else if (c == '"') {
            quoted = inWord = true;
        } else if (c == '%' && i + 1 < exec.size()) {
            const char code = exec[++i];
            // Files go straight into argv, one entry each, and are not scanned again, so spaces
            // and quotes in a path survive. %F has to stand as a word of its own: text joined to
            // it would be pushed after the files. Other field codes are dropped.
            if (code == '%') current += '%', inWord = true;
            else if (code == 'F') argv.insert(argv.end(), files.begin(), files.end());
        } else {
            current += c;
            inWord = true;
        }
    }
    // The last word has no space after it to push it.
    if (inWord) argv.push_back(current);
    return argv;
}

// status is the exit code, or -1 when the pipe could not be made or a signal ended the program.
// 127 is what the child reports when execv fails.
struct Ran {
    int status = -1;
    std::string out;
};

// Runs argv (no shell) and collects its standard output.
Ran runProgram(const std::vector<std::string>& argv) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execv needs a null-ended array and does not search PATH, so argv[0] must be the
        // program's path. The pointers borrow from argv's strings, which stay alive in the child
        // until the program is replaced.
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    Ran ran;
    char buffer[4096];
    // Reading goes to end of file before waiting: a child that fills the pipe blocks until someone
    // reads, so waiting first could hang both. End of file arrives only because the parent has
    // closed its own write end.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) ran.out.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    // A wait interrupted by a signal is tried again. Otherwise the child would stay unreaped and
    // status would still be 0, which reads as a successful exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Identifiers and titles are data: whatever they hold, the Exec line gives them back as one
// argument each, and an action that cannot be written safely is left out.
TEST(ServiceMenu, OddIdentifiersAndTitlesComeBackAsTheyWere) {
    wendra::test::TempDir temp{"fp-menus"};
    // Holds what a shell, the Exec quoting and the entry format each treat as special. The `%F` in
    // it must come back as text, not as the selected files.
    const std::string odd = "x.$(touch pwned) `id` \"q\" 'a' \\ 100% %F ;|&";
    // The second action has a line break in its identifier and must be dropped. The third has no
    // title, so its identifier is expected as its name.
    const nlohmann::json declared = {
        {"actions", {{{"identifier", odd}, {"title", " Odd \\ title; $HOME %F"}},
                     {{"identifier", "bad\nline"}, {"title", "left out"}},
                     {{"identifier", "plain"}}}}};
    // The declaration is found by the plug-in's name: `My Plugin.so` goes with `My
    // Plugin.actions.json` beside it.
    writeFile(temp.path() + "/My Plugin.actions.json", declared.dump());
    // The tool's own path needs the same quoting as the identifiers: it holds spaces, double
    // quotes, a dollar sign and a field code.
    const std::string ctl = temp.path() + "/bin dir/ctl \"$x\" %u";
    host::DesktopMenus menus({temp.path() + "/data", ctl});
    const DomainRecord domain{"odd", "Odd Drive", temp.path() + "/My Plugin.so", true};
    ASSERT_TRUE(menus.install(domain, temp.path() + "/Odd Drive").ok());

    const auto menu = contents(menus.serviceMenuPath("odd"));
    EXPECT_EQ(desktopValues(menu, "Name"), (std::vector<std::string>{" Odd \\ title; $HOME %F", "plain"}));
    EXPECT_EQ(desktopValues(menu, "X-KDE-Submenu"), std::vector<std::string>{"Odd Drive"});
    const auto execs = desktopValues(menu, "Exec");
    ASSERT_EQ(execs.size(), 2u);
    const std::vector<std::string> files = {"/a b/c 'd'.txt", "/e$f"};
    EXPECT_EQ(execArguments(execs[0], files),
              (std::vector<std::string>{ctl, "action", "--domain", "odd", odd, files[0], files[1]}));
    EXPECT_EQ(execArguments(execs[1], files),
              (std::vector<std::string>{ctl, "action", "--domain", "odd", "plain", files[0], files[1]}));
    // The extension gets the same as JSON.
    const auto described = nlohmann::json::parse(contents(menus.menuDataPath("odd")));
    EXPECT_EQ(described["actions"][0]["identifier"], odd);
    EXPECT_EQ(described["actions"].size(), 2u);
    EXPECT_EQ(described["fileproviderctl"], ctl);

    // With an empty list of domains to keep, the domain's two files go, and so does the extension,
    // whose path depends on no domain.
    menus.removeAllBut({});
    EXPECT_FALSE(std::filesystem::exists(menus.serviceMenuPath("odd")));
    EXPECT_FALSE(std::filesystem::exists(menus.menuDataPath("odd")));
    EXPECT_FALSE(std::filesystem::exists(menus.extensionPath()));
}

// The members at the end are built in declaration order and destroyed in reverse: the service goes
// before its bus, and the bus before the folder it lives in.
class DesktopMount : public ReferenceMount {
protected:
    void SetUp() override {
        // The menu options and the bus address are set before the base set-up runs, so that it
        // finds both in place.
        menus = host::DesktopMenuOptions{root + "/data", FILEPROVIDERCTL_PATH};
        ASSERT_FALSE(bus.address().empty()) << bus.error();
        ASSERT_TRUE(eventually([&] { return service.ready(); }));
        sessionBus = bus.address();
        ReferenceMount::SetUp();
        // A failed assertion or a skip in the base set-up returns only from that function. This
        // one has to check for itself before it uses `server`.
        if (IsSkipped() || HasFatalFailure()) return;
        // The provider opens action links with xdg-open: this one records them.
        std::filesystem::create_directories(root + "/bin");
        // Each call appends its first argument as one line, so a second opening cannot hide the
        // first.
        writeFile(root + "/bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + root + "/opened\"\n");
        ASSERT_EQ(::chmod((root + "/bin/xdg-open").c_str(), 0755), 0);
        // The fallback keeps oldPath non-empty even when PATH was unset, because TearDown takes a
        // non-empty oldPath as the sign that PATH was changed. The stub's folder goes first so
        // that it is found ahead of a real xdg-open.
        oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (root + "/bin:" + oldPath).c_str(), 1);
        const std::string config = R"({"baseUrl":")" + server->baseUrl() +
                                   R"(","token":"token-for-host-tests","device":"host-test","menuKey":"k"})";
        // This follows the base set-up because the address comes from `server`. Programs started
        // by runProgram inherit the variable and the changed PATH.
        setenv("WN_DRIVE_CONFIG_JSON", config.c_str(), 1);
    }
    void TearDown() override {
        // Set-up may have stopped before it touched PATH, and then there is nothing to put back.
        if (!oldPath.empty()) setenv("PATH", oldPath.c_str(), 1);
        ReferenceMount::TearDown();
    }
    // The file appears with the first opened link, so a missing file means that none was opened.
    std::string opened() { return std::filesystem::exists(root + "/opened") ? contents(root + "/opened") : ""; }
    // Built on the options the fixture set, so its paths can be compared with what was installed.
    // SetUp must have filled `menus`, which is dereferenced here.
    host::DesktopMenus installed() { return host::DesktopMenus(*menus); }

    std::string oldPath;
    wendra::test::TempDir session{"fp-session"};
    SessionBus bus{session.path()};
    NotificationService service{bus.address()};
};

TEST_F(DesktopMount, UploadsAndConflictCopiesShowInTheState) {
    // A new file's upload is held at the server for a while: meanwhile it is being sent.
    wendra::devserver::Fault slow;
    // The fault strikes once and lasts 1.5 s, which gives the polling time to see `uploading`.
    // Without it the state could come and go between two looks.
    slow.endpoint = "upload-complete";
    slow.delay = std::chrono::milliseconds(1500);
    slow.count = 1;
    server->faults().add(slow);
    writeFile(at("Studio/new.txt"), "new\n");
    EXPECT_TRUE(eventually([&] { return stateOf(at("Studio/new.txt")) == "uploading"; })) << stateOf(at("Studio/new.txt"));
    EXPECT_TRUE(arrives("Studio/new.txt", "new\n"));
    EXPECT_TRUE(eventually([&] { return stateOf(at("Studio/new.txt")) == "ondevice"; })) << stateOf(at("Studio/new.txt"));

    // An edit made on an old version comes back as a copy beside it.
    ASSERT_EQ(contents(at("Studio/Welcome.txt")), serverBytes("Studio/Welcome.txt"));
    // The order makes the conflict: the check above shows that the mount has the server's version,
    // the server then moves on, and the write that follows still builds on the old text.
    ASSERT_TRUE(server->drive().adminEditFile(idOf("Studio/Welcome.txt"), std::string("their edit\n")).ok());
    writeFile(at("Studio/Welcome.txt"), "my edit\n");
    ASSERT_TRUE(eventually([&] {
        for (const auto& [path, bytes] : serverTree("Studio"))
            if (path.find("conflicted copy") != std::string::npos) return true;
        return false;
    })) << testing::PrintToString(serverTree("Studio"));
    signal();
    // The copy's full name is not known beforehand, so it is taken from the mounted folder once it
    // is listed there. The checks below all need it.
    std::string copy;
    ASSERT_TRUE(eventually([&] {
        for (const auto& name : list(at("Studio")))
            if (name.find("conflicted copy") != std::string::npos) copy = name;
        return !copy.empty();
    })) << testing::PrintToString(list(at("Studio")));
    EXPECT_TRUE(eventually([&] { return stateOf(at("Studio/" + copy)) == "conflict"; })) << stateOf(at("Studio/" + copy));
    // The user is told once, by the file's name.
    ASSERT_TRUE(eventually([&] { return !service.received().empty(); }));
    // This must be the first notification of all, so the slow upload before it may not have caused
    // one.
    EXPECT_EQ(service.received()[0].summary, "Welcome.txt was kept as a conflicted copy");
    EXPECT_TRUE(eventually([&] { return contents(at("Studio/Welcome.txt")) == "their edit\n"; }));
    EXPECT_TRUE(eventually([&] { return stateOf(at("Studio/Welcome.txt")) == "ondevice"; })) << stateOf(at("Studio/Welcome.txt"));

    // The desktop's own tool reads both attributes as they are shown to every program.
    const auto dumped = runProgram({"/usr/bin/getfattr", "-d", "-m", "user.fileprovider", at("Studio/" + copy)});
    ASSERT_EQ(dumped.status, 0) << "getfattr (package attr) is needed";
    EXPECT_NE(dumped.out.find("user.fileprovider.state=\"conflict\""), std::string::npos) << dumped.out;
    // Only the prefix is checked here; the number after it is compared further down.
    EXPECT_NE(dumped.out.find("user.fileprovider.id=\"f:"), std::string::npos) << dumped.out;
    // The provider's user info, which the menus' conditions are judged by.
    const auto info = nlohmann::json::parse(attributeOf(at("Studio/" + copy), "user.fileprovider.userinfo"), nullptr, false);
    EXPECT_EQ(info.value("item", false), true) << info.dump();
    EXPECT_EQ(info.value("file", false), true) << info.dump();
    EXPECT_EQ(info.value("conflictCopy", false), true) << info.dump();

    // fileproviderctl tells the same of one item.
    const auto shown = runProgram({FILEPROVIDERCTL_PATH, "status", at("Studio/" + copy)});
    ASSERT_EQ(shown.status, 0) << shown.out;
    const auto status = nlohmann::json::parse(shown.out, nullptr, false);
    EXPECT_EQ(status["state"], "conflict") << shown.out;
    EXPECT_EQ(status["domain"], record.identifier);
    // For an item whose server number is 42 the expected id is `f:42`.
    std::string id = "f:";
    id += std::to_string(idOf("Studio/" + copy));
    EXPECT_EQ(status["id"], id) << shown.out;
    EXPECT_TRUE(status["reason"].is_null());
}

TEST_F(DesktopMount, TheServiceMenuRunsActionsOnPathsInTheMount) {
    const auto menu = contents(installed().serviceMenuPath(record.identifier));
    const auto names = desktopValues(menu, "Name");
    const auto execs = desktopValues(menu, "Exec");
    ASSERT_EQ(names, (std::vector<std::string>{"Open in Wendra", "Copy link", "Share\u2026", "Mark up", "Manage access"}));
    // Names and commands are gathered separately and paired by position, so the counts must agree
    // before execs[0] can be taken as `Open in Wendra`.
    ASSERT_EQ(execs.size(), names.size());
    struct stat st {};
    ASSERT_EQ(::stat(installed().serviceMenuPath(record.identifier).c_str(), &st), 0);
    // KDE wants a service menu in the user's own data folder to be executable before it runs its
    // actions.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(desktopValues(menu, "X-KDE-ServiceTypes"), std::vector<std::string>{"KonqPopupMenu/Plugin"});

    // As the file manager runs it, on a file selected in the mount.
    const auto ran = runProgram(execArguments(execs[0], {at("Studio/Welcome.txt")}));
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(ran.out, "{}\n");
    std::string link = "tavrin://drive?action=open&key=k&type=file&id=";
    link += std::to_string(idOf("Studio/Welcome.txt"));
    link += "&folder=";
    link += std::to_string(idOf("Studio"));
    EXPECT_EQ(opened(), link + "&name=Welcome.txt\n");

    // Outside every domain's folder, or an item not taken yet: a clear error, nothing opened.
    writeFile(root + "/elsewhere.txt", "x\n");
    const auto outside = runProgram(execArguments(execs[0], {root + "/elsewhere.txt"}));
    EXPECT_EQ(outside.status, 1);
    // runProgram collects standard output only, so the error text has to be written there to be
    // found.
    EXPECT_NE(outside.out.find("is not inside the folder of any file provider domain"), std::string::npos) << outside.out;
    const auto missing = runProgram(execArguments(execs[0], {at("Studio/no such file")}));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("No such file"), std::string::npos) << missing.out;
    EXPECT_EQ(opened().find("elsewhere"), std::string::npos);
}

TEST_F(DesktopMount, MenusAreInstalledForTheDomainAndRemovedWithIt) {
    const auto menusNow = installed();
    const auto described = nlohmann::json::parse(contents(menusNow.menuDataPath(record.identifier)), nullptr, false);
    EXPECT_EQ(described["domain"], record.identifier);
    EXPECT_EQ(described["mount"], mnt());
    EXPECT_EQ(described["fileproviderctl"], FILEPROVIDERCTL_PATH);
    ASSERT_TRUE(described["actions"].is_array());
    EXPECT_EQ(described["actions"].size(), 5u);
    // Entry 3 is `Mark up`, in the order the service menu test expects. Its conditions name keys
    // of the user info that the mount shows as an attribute.
    EXPECT_EQ(described["actions"][3]["when"], (nlohmann::json{{"userInfo.item", true}, {"userInfo.file", true},
                                                               {"userInfo.markup", true}}));
    std::ifstream source(NAUTILUS_EXTENSION_SOURCE);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration. The installed extension must equal its source byte for byte.
    const std::string extension((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    EXPECT_EQ(contents(menusNow.extensionPath()), extension);

    // The outer optional stays empty until the callback runs. The check right after the call does
    // not poll, so it demands that the callback came before removeDomain returned, and with
    // success.
    std::optional<Expected<std::optional<std::string>>> removed;
    LocalDomainService(locations).removeDomain(record, RemoveMode::removeAll,
                                               [&](Expected<std::optional<std::string>> e) { removed.emplace(std::move(e)); });
    ASSERT_TRUE(removed && removed->ok());
    // The files may go later than the callback, so their removal is polled for.
    EXPECT_TRUE(eventually([&] {
        return !std::filesystem::exists(menusNow.serviceMenuPath(record.identifier)) &&
               !std::filesystem::exists(menusNow.menuDataPath(record.identifier)) &&
               !std::filesystem::exists(menusNow.extensionPath());
    }));
}

}  // namespace
}  // namespace fp::hosttest
