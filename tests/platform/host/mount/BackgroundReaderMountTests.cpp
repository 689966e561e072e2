// Background readers on a real mount with the real provider against the reference server: a
// program on the list (here /bin/cat started under a thumbnailer's or an indexer's name) is
// refused a file only on the server, without a download, and served a file on this device or
// pinned; the list is the user's, changed with fileproviderctl while the host runs.
#include <sys/wait.h>

#include <cstdio>

#include "tests/platform/host/ReferenceMount.h"

namespace fp::hosttest {
namespace {

class BackgroundReaderMount : public ReferenceMount {
protected:
    void SetUp() override {
        ReferenceMount::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        bin = root + "/bin";
        std::filesystem::create_directories(bin);
        for (const char* name : {"gdk-pixbuf-thumbnailer", "my-indexer"})
            std::filesystem::create_symlink("/bin/cat", bin + "/" + name);
        const auto made = server->drive().adminCreateFolder(idOf("Studio"), "Shots");
        ASSERT_TRUE(made.ok());
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"})
            ASSERT_TRUE(server->drive().adminCreateFile(made.body["item"]["id"].get<int64_t>(), name, std::string("bytes of ") + name).ok());
    }

    static nlohmann::json ctl(const std::string& arguments) {
        return nlohmann::json::parse(run(std::string(FILEPROVIDERCTL_PATH) + " " + arguments), nullptr, false);
    }
    struct Ran {
        int status = -1;
        std::string output;
    };
    // `program` of the test's bin folder (or a path) reading the file, standard error included.
    Ran read(const std::string& program, const std::string& relative) {
        const std::string path = program.find('/') == std::string::npos ? bin + "/" + program : program;
        Ran ran;
        if (FILE* pipe = ::popen(("'" + path + "' '" + at(relative) + "' 2>&1").c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.output.append(buffer, n);
            const int status = ::pclose(pipe);
            ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return ran;
    }
    bool cached(const std::string& relative) {
        const auto node = sync().replica().nodeAtPath(relative);
        if (!node) return false;
        const auto record = sync().replica().content(node->localId);
        return record && record->contentVersion == node->version.contentVersion;
    }

    std::string bin;
};

TEST_F(BackgroundReaderMount, AThumbnailerIsRefusedAFileOnlyOnTheServerAndServedOneHereOrPinned) {
    const auto refused = read("gdk-pixbuf-thumbnailer", "Studio/Shots/a.jpg");
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.output.find("Permission denied"), std::string::npos) << refused.output;
    EXPECT_FALSE(cached("Studio/Shots/a.jpg"));
    // Asked again, still nothing fetched; the file stays as it was, only on the server.
    EXPECT_NE(read("gdk-pixbuf-thumbnailer", "Studio/Shots/a.jpg").status, 0);
    EXPECT_FALSE(cached("Studio/Shots/a.jpg"));

    // An ordinary program downloads as always; then the thumbnailer reads the copy here.
    EXPECT_EQ(read("/bin/cat", "Studio/Shots/b.jpg").output, "bytes of b.jpg");
    EXPECT_EQ(read("gdk-pixbuf-thumbnailer", "Studio/Shots/b.jpg").output, "bytes of b.jpg");

    // A pinned file is kept on this device whoever asks: it is served, waiting for its download.
    EXPECT_EQ(ctl("pin '" + at("Studio/Shots/c.jpg") + "'").value("ok", false), true);
    const auto pinned = read("gdk-pixbuf-thumbnailer", "Studio/Shots/c.jpg");
    EXPECT_EQ(pinned.status, 0) << pinned.output;
    EXPECT_EQ(pinned.output, "bytes of c.jpg");
}

TEST_F(BackgroundReaderMount, TheListIsTheUsersAndAChangeAppliesWhileTheHostRuns) {
    const auto shown = ctl("background-readers");
    EXPECT_EQ(shown["backgroundReaders"], nlohmann::json(defaultBackgroundReaders()));
    EXPECT_EQ(shown["set"], false);
    // Not on the list: it downloads.
    EXPECT_EQ(read("my-indexer", "Studio/Shots/d.jpg").output, "bytes of d.jpg");

    const auto listed = [&](const std::string& name) {
        const auto list = backgroundReaders->list();
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    const auto added = ctl("background-readers add my-indexer");
    ASSERT_EQ(added.value("ok", false), true) << added.dump();
    EXPECT_NE(contents(locations.stateRoot + "/fileproviderd.json").find("my-indexer"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return listed("my-indexer"); }));
    EXPECT_NE(read("my-indexer", "Studio/Shots/e.jpg").status, 0);
    EXPECT_FALSE(cached("Studio/Shots/e.jpg"));

    ASSERT_EQ(ctl("background-readers remove gdk-pixbuf-thumbnailer").value("ok", false), true);
    ASSERT_TRUE(eventually([&] { return !listed("gdk-pixbuf-thumbnailer"); }));
    EXPECT_EQ(read("gdk-pixbuf-thumbnailer", "Studio/Shots/f.jpg").output, "bytes of f.jpg");

    const auto back = ctl("background-readers default");
    EXPECT_EQ(back["backgroundReaders"], nlohmann::json(defaultBackgroundReaders()));
    EXPECT_EQ(ctl("background-readers frobnicate").is_discarded(), true);  // usage, on standard error
}

}  // namespace
}  // namespace fp::hosttest
