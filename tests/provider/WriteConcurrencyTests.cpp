// Many creates, modifies and deletes at once on one extension: each answers exactly once with
// a complete progress, and the shared client and chunk-size refresh stay consistent.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/provider/WriteFixture.h"
#include "tests/support/ScriptedServer.h"

namespace wendra::test {
namespace {

// stem, number, suffix appended piece by piece: g++ 12 misreads `"P" + std::to_string(i)` at
// -O3 as an overlapping copy.
std::string numbered(std::string_view stem, int number, std::string_view suffix = {}) {
    // For example, "b", 3 and ".txt" give "b3.txt"; the default empty suffix adds nothing.
    std::string name(stem);
    name.append(std::to_string(number)).append(suffix);
    return name;
}

using nlohmann::json;

// Gives every route the four kinds of call use a fixed reply, so the answers don't depend on how
// the threads interleave. Each new folder comes back as 77 and each upload as file 6, the same
// file that is modified and deleted.
class WriteConcurrency : public WriteTest {
protected:
    void SetUp() override {
        WriteTest::SetUp();
        server.onAPI("GET", "/me", Reply{200, R"({"user":{"id":1,"name":"A","email":"a@x"},"chunk_size":65536,"cursor":1})"});
        server.onAPI("POST", "/folders", Reply{201, R"({"folder":{"id":77}})"});
        server.onAPI("GET", "/sync/items/folder/77", Reply{200, R"({"item":{"type":"folder","id":77,"parent_id":3,"name":"P","deleted":false}})"});
        // Chunk 0 is named as missing, so an upload also has to send the chunk scripted below.
        server.onAPI("POST", "/uploads", Reply{200, R"({"upload_id":"u1","missing":[0]})"});
        server.onAPI("PUT", "/uploads/u1/chunks/0", Reply{204, ""});
        server.onAPI("POST", "/uploads/u1/complete", Reply{200, R"({"file":{"id":6}})"});
        server.onAPI("GET", "/sync/items/file/6",
                     Reply{200, R"({"item":{"type":"file","id":6,"parent_id":3,"name":"a.txt","version_id":9,"deleted":false}})"});
        server.onAPI("PATCH", "/files/6", Reply{200, "{}"});
        server.onAPI("DELETE", "/files/6", Reply{204, ""});
        // Comes after the routes, so no request can arrive before its reply is in place.
        connect(server.baseUrl());
    }
    ScriptedServer server;
};

TEST_F(WriteConcurrency, EveryCallAnswersOnce) {
    constexpr int kPerKind = 12;
    const auto contents = contentsFile("shared contents");
    std::vector<std::thread> threads;
    // The threads only add 0 or 1 for each call, and the test thread asserts once after the joins.
    std::atomic<int> failures{0};
    for (int i = 0; i < kPerKind; ++i) {
        // Takes i by value, because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, i] {
            auto o = create({.parentItemIdentifier = "d:3", .filename = numbered("P", i), .contentType = fp::UTType::folder()});
            failures += o.calls != 1 || o.completed != 1 || o.error.has_value();
        });
        threads.emplace_back([&, i] {
            auto o = create({.parentItemIdentifier = "d:3", .filename = numbered("f", i)}, contents);
            failures += o.calls != 1 || o.completed != 1 || o.error.has_value();
        });
        threads.emplace_back([&, i] {
            // Asks for a new name and new contents in one call, which accounts for two log lines
            // instead of one.
            auto o = modify({.itemIdentifier = "f:6", .parentItemIdentifier = "d:3", .filename = numbered("b", i, ".txt")},
                            fp::ItemFields::filename | fp::ItemFields::contents, "9", contents);
            failures += o.calls != 1 || o.completed != 1 || o.error.has_value();
        });
        threads.emplace_back([&] {
            auto o = remove("f:6", "9");
            failures += o.calls != 1 || o.completed != 1 || o.error.has_value();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Many calls may refresh the size at once; the shared client must end with the 65536 from the
    // /me reply.
    EXPECT_EQ(extension().context()->client().value()->chunkSize(), 65536);
    // 12 rounds of 4 calls are 48 calls, but 5 lines a round make 60.
    EXPECT_EQ(newLogLines().size(), 5u * kPerKind);  // folder, upload, rename and edit, delete
}

}  // namespace
}  // namespace wendra::test
