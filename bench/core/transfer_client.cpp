// The client side of the transfer benchmarks: one fingerprint, verified download or upload
// through wendra_core, so the script can time it and read its peak memory from outside.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/DriveAPI.h"

namespace {

int fail(const wendra::Error& error) {
    std::fprintf(stderr, "%s\n", error.text().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "fingerprint" && argc == 3) {
        auto fp = wendra::DriveAPI::fingerprint(argv[2], wendra::DriveAPI::kDefaultChunkSize);
        if (!fp) return fail(fp.error());
        std::printf("%s\n", fp->contentHash.c_str());
        return 0;
    }
    if ((command == "download" && argc == 5) || (command == "upload" && argc == 4)) {
        wendra::DriveAPI api(wendra::DriveConfig{argv[2], "bench-token", "bench", {}, {}, {}, {}, {}});
        if (command == "download") {
            auto done = api.download(1, std::nullopt, std::string(argv[4]), argv[3]);
            return done ? 0 : fail(done.error());
        }
        auto item = api.upload(wendra::UploadArguments{argv[3], 1, "big.bin", {}, {}, {}, {}});
        return item ? 0 : fail(item.error());
    }
    std::fprintf(stderr, "usage: %s fingerprint FILE | download BASE-URL DEST HASH | upload BASE-URL FILE\n", argv[0]);
    return 2;
}
