// Soak of the write side: random file operations in a real mount (create, overwrite, append,
// rename, move, delete, mkdir, recursive removal) while the reference server injects faults,
// is restarted, and another writer appends to the same files on the server. At the end, once
// the change feed has been read, the server's tree must equal the local tree byte for byte,
// and every content written, locally or by the other writer, that the soak has not itself
// deleted or overwritten since must be on the server (in a file, as the start of a later
// edit, or as a conflicted copy).
//
// usage: bench_host_write_soak [OPERATIONS] [SEED] [TRACE-FILE] [IN-FLIGHT]   (exit status 1 when a check fails)
// (IN-FLIGHT: changes out at once; the host's default when absent)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devserver/DevServer.h"
#include "devserver/DriveTree.h"
#include "platform/host/app/Daemon.h"
#include "platform/manager/FileOps.h"
#include "platform/manager/LocalDomainService.h"

namespace fs = std::filesystem;
using wendra::devserver::DevServer;
using wendra::devserver::DevServerOptions;
using wendra::devserver::Fault;

namespace {

using Tree = std::map<std::string, std::string>;  // relative path -> bytes, "/" for folders

std::string readAll(const std::string& path, int* error = nullptr) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        if (error) *error = errno;
        return out;
    }
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    if (error) *error = n < 0 ? errno : 0;
    ::close(fd);
    return out;
}

// 0 or the errno of the first failing call.
int writeAll(const std::string& path, const std::string& bytes, int flags) {
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return errno;
    int error = 0;
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) error = errno ? errno : EIO;
    if (::close(fd) != 0 && !error) error = errno;
    return error;
}

Tree localTree(const std::string& folder) {
    Tree tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = fs::relative(it->path(), folder).string();
        tree[path] = it->is_directory() ? "/" : readAll(it->path().string());
    }
    return tree;
}

struct Soak {
    std::string root;
    fp::Locations locations;
    fp::DomainRecord record{"wendra", "Wendra Drive", WENDRA_PROVIDER_PATH, true};
    DevServerOptions serverOptions;
    std::unique_ptr<DevServer> server;
    std::unique_ptr<fp::host::Daemon> daemon;
    std::thread runner;
    std::mt19937_64 random;
    size_t inFlight = 0;  // 0: the host's default

    std::map<std::string, int> counts;
    // Contents written here or by the other writer (each one unique) that the soak itself has
    // not deleted or overwritten since, with where they were written. Gone with any file holding them when it
    // is destroyed (the host may move an edit to a conflicted copy or a split-off file), or
    // with the file they were written to (its inode stays with the item whatever renames it)
    // once a conflict showed the other version there and the server holds the edit in a copy
    // nobody here has seen yet.
    struct Write {
        std::string path;
        ino_t inode = 0;
    };
    std::map<std::string, Write> written;  // contents -> where they were written
    std::string lastWritten;  // local path of the latest write
    int localFailures = 0;
    int offlineReadFailures = 0;
    int vanished = 0;
    int restoredDuringRemoval = 0;
    int restarts = 0;
    int faultRules = 0;
    int64_t faultHits = 0;  // of servers already stopped
    int otherEdits = 0;
    int64_t sequence = 0;
    FILE* trace = nullptr;  // one line per operation, when asked for
    Tree lastServerTree;    // as last looked at (when it went away, while it is away)
    Tree lastServerItems;   // the same files by item identifier

    // The edits a file is made of, in order ("write 50|write 97|other 12"): each write and each
    // edit by the other writer starts with its own marker.
    static std::string shape(const std::string& bytes) {
        std::string out;
        for (size_t at = 0; at < bytes.size();) {
            const size_t w = bytes.find("write ", at), o = bytes.find("other ", at);
            const size_t next = std::min(w, o);
            if (next == std::string::npos) break;
            const size_t end = bytes.find('\n', next);
            if (!out.empty()) out += '|';
            out += bytes.substr(next, end == std::string::npos ? std::string::npos : end - next);
            at = end == std::string::npos ? bytes.size() : end;
        }
        return out;
    }

    void note(const std::string& what, const std::string& path, const std::string& more = "") {
        if (!trace) return;
        const std::string relative = path.rfind(soak() + "/", 0) == 0 ? path.substr(soak().size() + 1) : path;
        // Wall-clock time, to line the trace up with the host's and the provider's logs.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::tm utc{};
        ::gmtime_r(&now.tv_sec, &utc);
        std::fprintf(trace, "%02d:%02d:%02d.%03ld %lld %s %s %s\n", utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000,
                     static_cast<long long>(sequence), what.c_str(), relative.c_str(), more.c_str());
    }

    std::string mnt() const { return locations.home + "/" + record.displayName; }
    std::string soak() const { return mnt() + "/Studio/Soak"; }
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; }

    bool startServer() {
        std::string error;
        server = DevServer::start(serverOptions, error);
        if (!server) std::fprintf(stderr, "reference server: %s\n", error.c_str());
        return server != nullptr;
    }

    void stopServer() {
        if (!server) return;
        lookAtServer();  // what there is while it is away
        faultHits += server->faults().hits();
        server.reset();
    }

    void startHost() {
        fp::host::DaemonOptions options;
        options.registryPollInterval = std::chrono::milliseconds(100);
        options.host.sync.queue.quietPeriod = std::chrono::milliseconds(200);
        options.host.sync.queue.firstRetry = std::chrono::milliseconds(200);
        options.host.sync.queue.maxRetry = std::chrono::milliseconds(2000);
        if (inFlight) options.host.sync.queue.maxInFlight = inFlight;
        daemon = std::make_unique<fp::host::Daemon>(locations, options);
        runner = std::thread([this] {
            if (auto ran = daemon->run(); !ran) std::fprintf(stderr, "host: %s\n", ran.error().localizedDescription().c_str());
        });
    }

    void stopHost() {
        daemon->stop();
        runner.join();
        daemon.reset();
    }

    void signal() {
        if (auto manager = fp::LocalDomainService(locations).managerForDomain(record))
            manager->signalEnumerator("NSFileProviderWorkingSetContainerItemIdentifier", [](fp::Expected<void>) {});
    }

    // The server's item behind a local inode, as the host knows it.
    std::string identifierOf(ino_t inode) {
        auto* host = daemon ? daemon->host(record.identifier) : nullptr;
        if (!host) return "";
        const auto node = host->sync().replica().node(static_cast<int64_t>(inode));
        return node && node->identifier ? std::string(*node->identifier) : "";
    }

    void lookAtServer() {
        lastServerItems.clear();
        lastServerTree = serverTree(&lastServerItems);
    }

    Tree serverTree(Tree* byIdentifier = nullptr) {
        auto tree = wendra::devserver::readTree(server->drive(), "Studio/Soak");
        if (byIdentifier)
            for (const auto& [id, bytes] : tree.filesById) (*byIdentifier)["f:" + std::to_string(id)] = bytes;
        return std::move(tree.byPath);
    }

    // Folders and files of the local tree, as absolute paths.
    void scan(std::vector<std::string>& folders, std::vector<std::string>& files) {
        folders = {soak()};
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(soak(), ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory()) folders.push_back(it->path().string());
            else files.push_back(it->path().string());
        }
    }

    std::string name(const char* kind) {
        static const char* words[] = {"plan", "notes", "draft", "budget", "photo", "memo", "sketch", "list"};
        return std::string(words[pick(8)]) + (std::strcmp(kind, "folder") == 0 ? "" : ".txt");
    }

    std::string content() {
        std::string text = "write " + std::to_string(++sequence) + "\n";
        // Mostly small, sometimes several chunks of the server's 64 KiB.
        const size_t size = chance(0.1) ? 64 * 1024 * (1 + pick(3)) + pick(1000) : pick(2000);
        while (text.size() < size) text += static_cast<char>('a' + pick(26));
        return text;
    }

    void failed(const char* what, const std::string& path, int error) {
        if (error == EIO || error == EINTR) {
            ++offlineReadFailures;  // contents never fetched here, asked while the server is away
            return;
        }
        if (error == ENOENT) {
            ++vanished;  // changed by the server between the soak's look and its call
            return;
        }
        ++localFailures;
        std::fprintf(stderr, "  local %s %s: %s\n", what, path.c_str(), std::strerror(error));
    }

    void remember(const std::string& path, const std::string& bytes) {
        struct stat st {};
        written[bytes] = Write{path, ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0};
        lastWritten = path;
        note("wrote", path, shape(bytes));
    }
    // Whether the server held these bytes when last looked at (as a file or the start of one).
    bool onServer(const std::string& bytes) const {
        for (const auto& [p, b] : lastServerTree)
            if (b != "/" && b.compare(0, bytes.size(), bytes) == 0) return true;
        return false;
    }
    // `path`, and everything below it, is about to be deleted or overwritten here: whatever it
    // holds now is gone by the user's own hand, whoever wrote it.
    void destroying(const std::string& path) {
        if (server) lookAtServer();
        std::vector<std::string> files;
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
                if (it->is_regular_file(ec)) files.push_back(it->path().string());
        } else {
            files.push_back(path);
        }
        for (const auto& file : files) {
            struct stat st {};
            if (::stat(file.c_str(), &st) == 0)
                std::erase_if(written, [&](const auto& w) { return w.second.inode == st.st_ino && onServer(w.first); });
            int error = 0;
            std::string now = readAll(file, &error);
            // Never fetched here and the server away (a conflicted copy, say): what the server
            // last held as that item is what goes (or under that path, for an item it never had).
            if (error) {
                if (const auto held = lastServerItems.find(identifierOf(st.st_ino)); held != lastServerItems.end()) {
                    now = held->second;
                    error = 0;
                } else if (const auto known = lastServerTree.find(file.substr(soak().size() + 1)); known != lastServerTree.end()) {
                    now = known->second;
                    error = 0;
                }
            }
            note("read", file, error ? std::strerror(error) : shape(now));
            if (error) continue;
            std::erase_if(written, [&](const auto& w) { return now.compare(0, w.first.size(), w.first) == 0; });
        }
    }

    // What rm -r does, one entry at a time: each file is read just before it goes, so that one
    // arriving while the folder is emptied (a conflicted copy, say) is counted as destroyed here.
    int removeTree(const std::string& path) {
        std::vector<std::pair<std::string, bool>> entries;
        {
            std::error_code ec;
            for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                entries.emplace_back(it->path().string(), it->is_directory(ec) && !it->is_symlink(ec));
            if (ec) return ec.value() == ENOENT ? 0 : ec.value();
        }
        for (const auto& [entry, folder] : entries) {
            if (folder) {
                if (int e = removeTree(entry)) return e;
                continue;
            }
            destroying(entry);
            if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return errno;
        }
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return errno;
        return 0;
    }

    void operation() {
        std::vector<std::string> folders, files;
        scan(folders, files);
        const int kind = static_cast<int>(pick(100));
        if (kind < 22 || files.empty()) {
            const std::string path = folders[pick(folders.size())] + "/" + name("file");
            std::error_code ec;  // the mount may answer EIO for a folder it cannot list now
            if (fs::is_directory(path, ec) || (ec && ec != std::errc::no_such_file_or_directory)) return;
            ++counts["create/overwrite"];
            note("create", path);
            destroying(path);
            const std::string bytes = content();
            if (int e = writeAll(path, bytes, O_WRONLY | O_CREAT | O_TRUNC)) return failed("create", path, e);
            remember(path, bytes);
        } else if (kind < 36) {
            const std::string path = files[pick(files.size())];
            ++counts["overwrite"];
            note("overwrite", path);
            destroying(path);
            const std::string bytes = content();
            if (int e = writeAll(path, bytes, O_WRONLY | O_TRUNC)) return failed("overwrite", path, e);
            remember(path, bytes);
        } else if (kind < 50) {
            const std::string path = files[pick(files.size())];
            ++counts["append"];
            note("append", path);
            if (int e = writeAll(path, content(), O_WRONLY | O_APPEND)) return failed("append", path, e);
            int error = 0;
            const std::string now = readAll(path, &error);
            if (!error) remember(path, now);
        } else if (kind < 62) {
            // Rename in place, or an editor's save: a temporary renamed over the original.
            const std::string path = files[pick(files.size())];
            if (chance(0.5)) {
                ++counts["save over"];
                note("save over", path);
                const std::string temporary = fs::path(path).parent_path().string() + "/.save-" + std::to_string(sequence);
                const std::string bytes = content();
                if (int e = writeAll(temporary, bytes, O_WRONLY | O_CREAT | O_TRUNC)) return failed("save", temporary, e);
                destroying(path);
                if (::rename(temporary.c_str(), path.c_str()) != 0) return failed("save over", path, errno);
                remember(path, bytes);
            } else {
                ++counts["rename"];
                const std::string target = fs::path(path).parent_path().string() + "/" + name("file");
                std::error_code ec;
                if (target == path || fs::is_directory(target, ec)) return;
                note("rename", path, target.substr(soak().size() + 1));
                destroying(target);
                if (::rename(path.c_str(), target.c_str()) != 0) return failed("rename", path, errno);
            }
        } else if (kind < 72) {
            // Move a file or a folder to another folder.
            const bool folder = folders.size() > 1 && chance(0.3);
            const std::string from = folder ? folders[1 + pick(folders.size() - 1)] : files[pick(files.size())];
            const std::string into = folders[pick(folders.size())];
            const std::string target = into + "/" + fs::path(from).filename().string();
            std::error_code ec;
            if (target == from || into.rfind(from + "/", 0) == 0 || into == from || fs::exists(target, ec) || ec) return;
            ++counts[folder ? "move folder" : "move file"];
            note("move", from, target.substr(soak().size() + 1));
            if (::rename(from.c_str(), target.c_str()) != 0) return failed("move", from, errno);
        } else if (kind < 81) {
            const std::string path = files[pick(files.size())];
            ++counts["delete file"];
            note("delete", path);
            destroying(path);
            if (::unlink(path.c_str()) != 0) return failed("delete", path, errno);
        } else if (kind < 97) {
            const std::string path = folders[pick(folders.size())] + "/" + name("folder");
            std::error_code ec;
            if (fs::exists(path, ec) || ec) return;
            ++counts["mkdir"];
            note("mkdir", path);
            if (::mkdir(path.c_str(), 0755) != 0) return failed("mkdir", path, errno);
        } else {
            if (folders.size() < 2) return;
            const std::string path = folders[1 + pick(folders.size() - 1)];
            ++counts["rm -r"];
            note("rm -r", path);
            const int e = removeTree(path);
            // Something the server kept (a refused deletion, a conflicted copy) came back into it.
            if (e == ENOTEMPTY) {
                ++restoredDuringRemoval;
                return;
            }
            if (e) return failed("rm -r", path, e);
        }
    }

    // Someone else appends to one of the files on the server: often the one just written
    // here, whose edit is then likely still on its way (a conflict).
    void otherWriter() {
        if (!server) return;
        const Tree tree = serverTree();
        std::vector<std::string> files;
        for (const auto& [path, bytes] : tree)
            if (bytes != "/") files.push_back(path);
        if (files.empty()) return;
        std::string path = files[pick(files.size())];
        const std::string recent = lastWritten.size() > soak().size() ? lastWritten.substr(soak().size() + 1) : "";
        if (chance(0.6) && tree.count(recent) && tree.at(recent) != "/") path = recent;
        const auto item = server->drive().find("Studio/Soak/" + path);
        if (!item) return;
        const int64_t id = (*item)["id"].get<int64_t>();
        const auto current = server->drive().contentOf(id);
        if (!current || !item->contains("version_id")) return;
        // On the version read, like any client: an upload landing in between is not overwritten.
        const std::string edited = *current + "other " + std::to_string(otherEdits + 1) + "\n";
        if (server->drive().adminEditFile(id, edited, (*item)["version_id"].get<int64_t>()).ok()) {
            ++otherEdits;
            written[edited] = Write{"the server's " + path, 0};  // must survive whatever is done here
            note("other wrote", path, shape(edited));
            signal();
        }
    }

    void fault() {
        if (!server) return;
        static const char* endpoints[] = {"upload-start", "upload-chunk", "upload-complete", "create-folder", "update-file",
                                          "update-folder", "delete-file", "delete-folder", "changes", "children", "item",
                                          "download", "me", "*"};
        Fault f;
        f.endpoint = endpoints[pick(14)];
        if (chance(0.3)) f.drop = true;
        else f.status = chance(0.5) ? 503 : 500;
        f.count = static_cast<int64_t>(1 + pick(3));
        f.probability = 0.5;
        server->faults().add(f);
        ++faultRules;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int operations = argc > 1 ? std::atoi(argv[1]) : 2000;
    const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::printf("write soak: no /dev/fuse, skipped\n");
        return 0;
    }
    Soak s;
    s.random.seed(seed);
    if (argc > 3 && *argv[3]) s.trace = std::fopen(argv[3], "w");
    if (argc > 4) s.inFlight = static_cast<size_t>(std::max(1, std::atoi(argv[4])));
    char pattern[] = "/tmp/wendra-soak-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    s.root = pattern;
    s.locations = fp::Locations{s.root + "/state/fileprovider", s.root + "/run/fileproviderd.sock", s.root + "/home"};
    for (const auto& d : {s.locations.home, s.root + "/run", s.root + "/state", s.root + "/data", s.root + "/server"})
        fs::create_directories(d);
    setenv("HOME", s.locations.home.c_str(), 1);
    setenv("XDG_STATE_HOME", (s.root + "/state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (s.root + "/run").c_str(), 1);
    setenv("XDG_DATA_HOME", (s.root + "/data").c_str(), 1);

    s.serverOptions.token = "soak-" + std::to_string(std::random_device{}());
    s.serverOptions.store.seed = true;
    s.serverOptions.store.chunkSize = 65536;
    s.serverOptions.store.dataDirectory = s.root + "/server";
    if (!s.startServer()) return 1;
    s.serverOptions.port = s.server->port();  // restarts come back where the client looks
    const std::string config = R"({"baseUrl":")" + s.server->baseUrl() + R"(","token":")" + s.serverOptions.token +
                               R"(","device":"soak"})";
    setenv("WN_DRIVE_CONFIG_JSON", config.c_str(), 1);
    fp::LocalDomainService(s.locations).addDomain(s.record, [](fp::Expected<void>) {});
    if (!s.server->drive().adminCreateFolder(s.server->drive().find("Studio").value()["id"].get<int64_t>(), "Soak").ok())
        return 1;

    s.startHost();
    const auto started = std::chrono::steady_clock::now();
    std::error_code ignored;
    for (int i = 0; i < 600 && !fs::is_directory(s.soak(), ignored); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::is_directory(s.soak(), ignored)) {
        std::fprintf(stderr, "the mount never showed Studio/Soak\n");
        s.stopHost();
        return 1;
    }

    int hostRestarts = 0;
    int offlineFor = 0;
    for (int i = 0; i < operations; ++i) {
        s.operation();
        if (i % 5 == 4) s.otherWriter();
        if (i % 40 == 39) s.fault();
        if (i % 500 == 250) {  // the server goes away for a while, then comes back
            s.stopServer();
            ++s.restarts;
            offlineFor = 30;
        }
        if (offlineFor > 0 && --offlineFor == 0 && !s.startServer()) return 1;
        if (i % 1000 == 999 && i + 1 < operations) {  // and so does the host, once in a while
            s.stopHost();
            s.startHost();
            ++hostRestarts;
            for (int t = 0; t < 600 && !fs::is_directory(s.soak(), ignored); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(s.pick(20)));
    }
    if (!s.server && !s.startServer()) return 1;
    const auto opsDone = std::chrono::steady_clock::now();

    // Quiet: no more faults; wait until everything went out and the feed brought it all back.
    s.faultHits += s.server->faults().hits();
    s.server->faults().clear();
    Tree local, remote;
    bool same = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
        s.signal();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto* host = s.daemon->host(s.record.identifier);
        if (!host || !host->sync().idle()) continue;
        local = localTree(s.soak());
        remote = s.serverTree();
        if (local == remote) {
            same = true;
            break;
        }
    }
    const auto settled = std::chrono::steady_clock::now();

    int lost = 0;
    for (const auto& [bytes, where] : s.written) {
        bool found = false;
        for (const auto& [p, b] : remote)
            if (b != "/" && b.compare(0, bytes.size(), bytes) == 0) found = true;
        if (!found) {
            ++lost;
            std::fprintf(stderr, "  lost: a local write to %s (%zu bytes): %s\n", where.path.c_str(), bytes.size(),
                         Soak::shape(bytes).c_str());
            const std::string first = bytes.substr(0, bytes.find('\n'));
            for (const auto& [p, b] : remote)
                if (b.compare(0, first.size(), first) == 0)
                    std::fprintf(stderr, "    on the server as %s: %s\n", p.c_str(), Soak::shape(b).c_str());
        }
    }
    int conflicted = 0;
    for (const auto& [path, bytes] : remote)
        if (path.find("conflicted copy") != std::string::npos) ++conflicted;
    auto status = fp::detail::readSmallFile(s.locations.dataFolder(s.record.identifier) + "/status.json", 65536);

    std::printf("write soak: %d operations (seed %llu) in %.1f s, settled %.1f s later\n", operations,
                static_cast<unsigned long long>(seed),
                std::chrono::duration<double>(opsDone - started).count(),
                std::chrono::duration<double>(settled - opsDone).count());
    for (const auto& [kind, n] : s.counts) std::printf("  %-18s %d\n", kind.c_str(), n);
    std::printf("  faults: %d rules, %lld requests hit; server restarts: %d; host restarts: %d\n", s.faultRules,
                static_cast<long long>(s.faultHits), s.restarts, hostRestarts);
    std::printf("  other writer: %d edits; conflicted copies on the server: %d\n", s.otherEdits, conflicted);
    std::printf("  local refusals: %d; edits of never-fetched files while the server was away: %d;"
                " rm -r meeting an item the server brought back: %d; files gone when used: %d\n",
                s.localFailures, s.offlineReadFailures, s.restoredDuringRemoval, s.vanished);
    std::printf("  tree: %zu entries locally, %zu on the server: %s\n", local.size(), remote.size(),
                same ? "identical byte for byte" : "DIFFERENT");
    std::printf("  local writes not undone here since: %zu; missing on the server: %d\n", s.written.size(), lost);
    if (status && *status) std::printf("  queue status: %s", (*status)->c_str());
    if (!same) {
        for (const auto& [p, b] : local)
            if (!remote.count(p) || remote[p] != b) std::fprintf(stderr, "  local only or different: %s\n", p.c_str());
        for (const auto& [p, b] : remote)
            if (!local.count(p)) std::fprintf(stderr, "  server only: %s\n", p.c_str());
    }
    s.stopHost();
    s.stopServer();
    if (s.trace) std::fclose(s.trace);
    std::error_code ec;
    if (s.trace) std::printf("  kept for the trace: %s\n", s.root.c_str());  // the logs, the replica
    else fs::remove_all(s.root, ec);
    return same && lost == 0 && s.localFailures == 0 ? 0 : 1;
}
