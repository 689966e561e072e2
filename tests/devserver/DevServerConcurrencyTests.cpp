// Many clients at once against one development server: every change gets its own cursor
// value, identical chunks uploaded side by side are stored once, downloads run in parallel.
#include <thread>

#include "tests/devserver/DevServerFixture.h"

namespace wendra::devserver::test {
namespace {

using nlohmann::json;

// Each thread creates one folder and uploads and downloads one file. Threads only record what they
// saw; the checks run after the join, on the main thread.
TEST_F(DevServerTest, ParallelClientsEachGetTheirChangeAndTheirBytes) {
    constexpr int kClients = 6;
    const int64_t studio = idOf("Studio");
    const int64_t since = cursor();
    // With 64-byte chunks, 300 bytes make four full chunks that are equal for all clients, plus 44
    // bytes. The client's digit joins that tail, so the fifth chunk is 45 bytes and differs per
    // client.
    const std::string shared = std::string(300, 's');  // the same chunks for every client
    // Sized before the threads start and never resized, so each thread can write its own slot i
    // without a lock.
    std::vector<int> folderStatus(kClients), uploadStatus(kClients);
    std::vector<std::string> downloads(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        // The index is captured by value because the loop goes on changing i while the thread
        // runs.
        threads.emplace_back([&, i] {
            httplib::Client own(server->baseUrl());
            own.set_tcp_nodelay(true);
            const httplib::Headers headers{{"Authorization", std::string("Bearer ") + kToken}};
            auto folder = own.Post(std::string(kAPI) + "/folders", headers,
                                   json{{"parent_id", studio}, {"name", "Parallel " + std::to_string(i)}}.dump(), "application/json");
            // Zero stands for no answer at all and can't equal the expected 201.
            folderStatus[i] = folder ? folder->status : 0;

            const std::string bytes = shared + std::to_string(i);
            auto started = own.Post(std::string(kAPI) + "/uploads", headers,
                                    json{{"size", bytes.size()}, {"chunks", chunkList(bytes, kChunkSize)},
                                         {"folder_id", studio}, {"name", "File " + std::to_string(i)}}.dump(), "application/json");
            // Leaving early keeps uploadStatus[i] at 0, so the check after the join reports this
            // client.
            if (!started || started->status != 200) return;
            const json start = json::parse(started->body);
            const std::string id = start["upload_id"];
            // Another client may have stored a shared chunk already, so how many indexes are
            // listed here depends on timing.
            for (const auto& index : start["missing"]) {
                const size_t n = index.get<size_t>();
                own.Put(std::string(kAPI) + "/uploads/" + id + "/chunks/" + std::to_string(n), headers,
                        bytes.substr(n * kChunkSize, kChunkSize), "application/octet-stream");
            }
            auto done = own.Post(std::string(kAPI) + "/uploads/" + id + "/complete", headers, "", "application/json");
            uploadStatus[i] = done ? done->status : 0;
            if (!done || done->status != 200) return;
            const int64_t file = json::parse(done->body)["file"]["id"];
            auto download = own.Get(std::string(kAPI) + "/files/" + std::to_string(file) + "/download", headers);
            if (download) downloads[i] = download->body;
        });
    }
    for (auto& t : threads) t.join();

    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(folderStatus[i], 201) << i;
        EXPECT_EQ(uploadStatus[i], 200) << i;
        EXPECT_EQ(downloads[i], shared + std::to_string(i)) << i;
    }
    const json feed = api("GET", "/sync/changes?cursor=" + std::to_string(since) + "&limit=1000").json;
    EXPECT_EQ(feed["items"].size(), 2u * kClients);
    // One folder and one file per client give 12 changes for 6 clients: no cursor value is shared
    // or skipped.
    EXPECT_EQ(cursor(), since + 2 * kClients);
}

}  // namespace
}  // namespace wendra::devserver::test
