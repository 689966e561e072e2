// Who counts as a background reader: programs named by the list, by their first argument's
// file name or the kernel's name, and plug-in hosts by the worker they run.
#include "platform/host/mount/BackgroundReaders.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/manager/HostSettings.h"

namespace fp::host {
namespace {

TEST(BackgroundReaders, ProgramsAreNamedAsStartedAndWorkerHostsByTheirWorker) {
    const std::vector<std::string> list = {"gdk-pixbuf-thumbnailer", "tracker-extract-3", "kioslave5 thumbnail",
                                           "dolphin/dolphin"};
    struct Case {
        ReaderProcess process;
        std::optional<std::string> entry;
    };
    const std::string kio = "/usr/lib/x86_64-linux-gnu/qt5/plugins/kf5/kio/";
    for (const Case& c : {
             Case{{"gdk-pixbuf-thumbnailer", "gdk-pixbuf-thum", {"-s", "256", "/m/a.png", "/tmp/out"}}, "gdk-pixbuf-thumbnailer"},
             // Started by another name the kernel still knows it by.
             Case{{"", "tracker-extract-3", {}}, "tracker-extract-3"},
             Case{{"kioslave5", "kioslave5", {kio + "thumbnail.so", "thumbnail", "local:/run/user/1000/x"}}, "kioslave5 thumbnail"},
             Case{{"kioslave5", "kioslave5", {kio + "thumbnail.so"}}, "kioslave5 thumbnail"},
             // The file manager's copying worker, the file manager itself, an editor.
             Case{{"kioslave5", "kioslave5", {kio + "file.so", "file", "local:/run/user/1000/y"}}, std::nullopt},
             // The file manager's main thread tells types by reading; its worker thread copies.
             Case{{"dolphin", "dolphin", {"--new-window", "/m/Shots"}}, "dolphin/dolphin"},
             Case{{"dolphin", "KIO::WorkerThre", {"--new-window", "/m/Shots"}}, std::nullopt},
             Case{{"dolphin-x", "dolphin", {}}, std::nullopt},
             Case{{"vim", "vim", {"thumbnail"}}, std::nullopt},
             Case{{"cat", "cat", {"/m/gdk-pixbuf-thumbnailer"}}, std::nullopt},
             Case{{"gdk-pixbuf-thumbnailer-x", "gdk-pixbuf-thum", {}}, std::nullopt},
         })
        EXPECT_EQ(listedAs(c.process, list), c.entry) << c.process.program << " / " << c.process.kernelName;
}

TEST(BackgroundReaders, AProcessIsReadFromProcAndEachRefusalIsToldOnce) {
    const auto self = readerProcess(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->program, "fileprovider_host_tests");
    EXPECT_FALSE(readerProcess(0));

    BackgroundReaders readers(defaultBackgroundReaders());
    EXPECT_FALSE(readers.refuses(::getpid()));
    readers.set({"fileprovider_host_tests"});
    EXPECT_EQ(readers.refuses(::getpid()), "fileprovider_host_tests");
    EXPECT_TRUE(readers.firstRefusal(42, 7));
    EXPECT_FALSE(readers.firstRefusal(42, 7));
    EXPECT_TRUE(readers.firstRefusal(42, 8));
    EXPECT_TRUE(readers.firstRefusal(43, 7));
}

}  // namespace
}  // namespace fp::host
