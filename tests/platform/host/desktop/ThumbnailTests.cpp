// Thumbnails for the desktop without downloads: opening a folder of the mount puts the
// server's pictures of its images into the desktop's thumbnail cache, where GLib's `gio` takes
// them as valid for the files, while no file's contents have been fetched.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "devserver/PngImage.h"
#include "platform/host/app/DomainHost.h"
#include "platform/host/desktop/ThumbnailCache.h"
#include "platform/host/desktop/ThumbnailImage.h"
#include "tests/platform/host/ReferenceMount.h"

namespace fp::hosttest {
namespace {

using host::ThumbnailSize;

class ThumbnailMount : public ReferenceMount {
protected:
    void SetUp() override {
        // The desktop's default place: ~/.cache/thumbnails of the test's home.
        unsetenv("XDG_CACHE_HOME");
        ReferenceMount::SetUp();
    }

    // Standard output of `gio` with the test's environment; empty when it cannot run.
    static std::string gio(const std::string& arguments) {
        std::string out;
        if (FILE* pipe = ::popen(("gio " + arguments + " 2>&1").c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
            ::pclose(pipe);
        }
        return out;
    }
    static std::string quoted(const std::string& path) { return "'" + path + "'"; }

    host::ThumbnailCache cache() const { return host::ThumbnailCache(locations.home + "/.cache/thumbnails"); }
    std::string thumbnailOf(ThumbnailSize size, const std::string& relative) const {
        return cache().pathOf(size, host::fileUri(at(relative)));
    }
    // Opens the folder and waits until the host has asked for and written what it lacked.
    bool openAndSettle(const std::string& folder) {
        list(at(folder));
        return eventually([&] { return daemon->host(record.identifier)->thumbnails()->idle(); });
    }
    size_t contentFiles() {
        size_t n = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator(locations.dataFolder(record.identifier) + "/contents"))
            ++n;
        return n;
    }
};

TEST_F(ThumbnailMount, AnImageShowsAValidThumbnailWhileNoContentsAreCached) {
    if (gio("version").empty()) GTEST_SKIP() << "no gio (scripts/setup installs libglib2.0-bin)";
    ASSERT_TRUE(openAndSettle("Studio"));
    const std::string logo = at("Studio/Logo.png");
    const std::string large = thumbnailOf(ThumbnailSize::large, "Studio/Logo.png");
    const std::string normal = thumbnailOf(ThumbnailSize::normal, "Studio/Logo.png");
    ASSERT_TRUE(std::filesystem::exists(large));
    ASSERT_TRUE(std::filesystem::exists(normal));

    const std::string info = gio("info -a thumbnail::path,thumbnail::is-valid " + quoted(logo));
    EXPECT_NE(info.find("thumbnail::path: " + large), std::string::npos) << info;
    EXPECT_NE(info.find("thumbnail::is-valid: TRUE"), std::string::npos) << info;
    EXPECT_EQ(contentFiles(), 0u);

    // The pictures are the server's, within the two sizes (the 64 x 64 logo as it is: never
    // larger than the picture), and name the file as the mount shows it.
    struct stat st {};
    ASSERT_EQ(::stat(logo.c_str(), &st), 0);
    for (const auto& path : {large, normal}) {
        const std::string png = contents(path);
        const auto dimensions = host::pictureDimensions(png);
        ASSERT_TRUE(dimensions) << path;
        EXPECT_EQ(dimensions->width, 64) << path;
        EXPECT_EQ(dimensions->height, 64) << path;
        const auto texts = host::textChunksOf(png);
        EXPECT_EQ(texts.at("Thumb::URI"), host::fileUri(logo));
        EXPECT_EQ(texts.at("Thumb::MTime"), std::to_string(st.st_mtim.tv_sec));
        EXPECT_EQ(texts.at("Thumb::Size"), std::to_string(st.st_size));
        struct stat file {};
        ASSERT_EQ(::stat(path.c_str(), &file), 0);
        EXPECT_EQ(file.st_mode & 0777, 0600u);
    }
    for (const std::string& dir : {locations.home + "/.cache", locations.home + "/.cache/thumbnails",
                                  locations.home + "/.cache/thumbnails/large", locations.home + "/.cache/thumbnails/normal"}) {
        struct stat folder {};
        ASSERT_EQ(::stat(dir.c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 0777, 0700u) << dir;
    }
    // The server has no picture of a text: nothing is written, the desktop keeps its own.
    EXPECT_FALSE(std::filesystem::exists(thumbnailOf(ThumbnailSize::large, "Studio/Welcome.txt")));
    EXPECT_FALSE(std::filesystem::exists(thumbnailOf(ThumbnailSize::normal, "Studio/Welcome.txt")));
}

TEST_F(ThumbnailMount, ANewVersionReplacesTheThumbnail) {
    if (gio("version").empty()) GTEST_SKIP() << "no gio (scripts/setup installs libglib2.0-bin)";
    ASSERT_TRUE(openAndSettle("Studio"));
    const std::string large = thumbnailOf(ThumbnailSize::large, "Studio/Logo.png");
    const std::string before = contents(large);
    ASSERT_FALSE(before.empty());

    const auto version = sync().replica().child(sync().replica().child(host::kRootLocalId, "Studio")->localId, "Logo.png")->version;
    const std::string picture = contents(thumbnailOf(ThumbnailSize::normal, "Studio/Logo.png"));  // any PNG will do
    ASSERT_TRUE(server->drive().adminEditFile(idOf("Studio/Logo.png"), picture).ok());
    signal();
    ASSERT_TRUE(eventually([&] {
        const auto studio = sync().replica().child(host::kRootLocalId, "Studio");
        return sync().replica().child(studio->localId, "Logo.png")->version != version;
    }));
    // Replaced as the new version arrives, without the folder being opened again.
    EXPECT_TRUE(eventually([&] { return contents(large) != before; }));
    EXPECT_TRUE(eventually([&] { return daemon->host(record.identifier)->thumbnails()->idle(); }));
    const std::string info = gio("info -a thumbnail::is-valid " + quoted(at("Studio/Logo.png")));
    EXPECT_NE(info.find("thumbnail::is-valid: TRUE"), std::string::npos) << info;
    EXPECT_EQ(contentFiles(), 0u);
}

TEST_F(ThumbnailMount, AFolderNeverListedIsAnsweredOnceItsPicturesAreInTheCache) {
    // What a file manager does on its first look: list the folder, then look each file up,
    // thumbnail attributes included; it decides then whether to read the file to picture it.
    const auto made = server->drive().adminCreateFolder(idOf("Studio"), "Album");
    ASSERT_TRUE(made.ok());
    const int64_t album = made.body["item"]["id"].get<int64_t>();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(server->drive().adminCreateFile(album, "p" + std::to_string(i) + ".png",
                                                    wendra::devserver::makePng(300, 200, 0x102030u * (i + 1)), "image/png").ok());
    ASSERT_TRUE(server->drive().adminCreateFile(album, "notes.pdf", std::string("%PDF-1.4"), "application/pdf").ok());
    list(at("Studio/Album"));
    for (int i = 0; i < 20; ++i) {
        const std::string name = "Studio/Album/p" + std::to_string(i) + ".png";
        EXPECT_TRUE(std::filesystem::exists(thumbnailOf(ThumbnailSize::large, name))) << name;
        EXPECT_TRUE(std::filesystem::exists(thumbnailOf(ThumbnailSize::normal, name))) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(cache().failurePathOf(host::fileUri(at("Studio/Album/notes.pdf")))));
    EXPECT_EQ(contentFiles(), 0u);
}

TEST_F(ThumbnailMount, ATypeTheServerDoesNotPictureIsRecordedAsFailedUntilTheFileIsOnThisDevice) {
    if (gio("version").empty()) GTEST_SKIP() << "no gio (scripts/setup installs libglib2.0-bin)";
    ASSERT_TRUE(server->drive().adminCreateFile(idOf("Studio"), "Plan.pdf", std::string("%PDF-1.4 not much"), "application/pdf").ok());
    ASSERT_TRUE(openAndSettle("Studio"));
    const std::string plan = at("Studio/Plan.pdf");
    const std::string record = cache().failurePathOf(host::fileUri(plan));
    ASSERT_TRUE(std::filesystem::exists(record));
    // The desktop's own view of it: failed, so its thumbnailers leave the file alone.
    EXPECT_NE(gio("info -a thumbnail::failed " + quoted(plan)).find("thumbnail::failed: TRUE"), std::string::npos);
    EXPECT_EQ(contentFiles(), 0u);
    // A picture the server has gets a thumbnail and no record; a text gets neither.
    EXPECT_FALSE(std::filesystem::exists(cache().failurePathOf(host::fileUri(at("Studio/Logo.png")))));
    EXPECT_FALSE(std::filesystem::exists(cache().failurePathOf(host::fileUri(at("Studio/Welcome.txt")))));

    // Read, it is on this device: the desktop may picture it itself now.
    EXPECT_EQ(contents(plan), "%PDF-1.4 not much");
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(record); }));
    // Opened again, the folder does not bring the record back.
    ASSERT_TRUE(openAndSettle("Studio"));
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(ThumbnailMount, AnOversizedPictureFromTheServerNeverReachesTheCache) {
    // 60000 x 60000 pixels in a few bytes: decoded, 14 GB for every file manager showing it.
    std::string bomb("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\xea\x60\0\0\xea\x60\x08\x02\0\0\0", 29);
    bomb += std::string("\0\0\0\0", 4) + "IEND" + std::string("\xae\x42\x60\x82", 4);
    wendra::devserver::Fault fault;
    fault.endpoint = "thumbnail";
    fault.raw = bomb;
    server->faults().add(fault);
    ASSERT_TRUE(openAndSettle("Studio"));
    for (const auto size : {ThumbnailSize::large, ThumbnailSize::normal})
        EXPECT_FALSE(std::filesystem::exists(thumbnailOf(size, "Studio/Logo.png")));
    // Nor does the desktop read the file to make its own.
    EXPECT_TRUE(std::filesystem::exists(cache().failurePathOf(host::fileUri(at("Studio/Logo.png")))));
    EXPECT_EQ(contentFiles(), 0u);
}

}  // namespace
}  // namespace fp::hosttest
