// The drive client against the development server, end to end: create, list, change feed,
// upload, download, every conflict kind, paging of the feed and injected faults.
#include <filesystem>

#include <gtest/gtest.h>

#include "devserver/DevServer.h"
#include "core/DriveAPI.h"
#include "tests/support/TempDir.h"
#include "tests/support/Files.h"

namespace wendra::devserver::test {
namespace {

namespace fs = std::filesystem;

// Given to both the server and the client, so that the client's requests are accepted.
constexpr const char* kToken = "round-trip-token";
// Small, so that files of a few kilobytes already span several chunks.
constexpr int64_t kChunkSize = 1024;

// Each test gets its own seeded server and a client that talks to it over HTTP. Changes made
// through server->drive() play the part of another user, since the client does not learn of them
// until it asks.
class DriveAPIRoundTripTest : public ::testing::Test {
protected:
    void SetUp() override {
        DevServerOptions options;
        options.token = kToken;
        options.store.seed = true;
        options.store.chunkSize = kChunkSize;
        std::string error;
        // A failed start gives a null pointer and puts the reason in error.
        server = DevServer::start(std::move(options), error);
        ASSERT_NE(server, nullptr) << error;
        api = std::make_shared<DriveAPI>(DriveConfig{server->baseUrl(), kToken, "Test Mac", {}, {}, {}, {}, "1.0"});
        auto me = api->get<MeResponse>("/me");
        ASSERT_TRUE(me) << me.error().text();
        // The client cuts files by the size the server reports, so this must come before the first
        // upload. The /me call also shows early that address and token work.
        api->setChunkSize(me->chunk_size);
    }

    fs::path writeFile(const std::string& name, const std::string& bytes) {
        const fs::path path = fs::path(home.path()) / name;
        wendra::test::writeFile(path, bytes);
        return path;
    }
    // Asks the server's drive directly, so it works whatever faults are set on the HTTP endpoints.
    // A path that does not exist throws from value().
    int64_t idOf(const std::string& path) { return server->drive().find(path).value()["id"].get<int64_t>(); }
    // Goes through the client, so it can be used only while /me answers normally.
    int64_t cursor() { return api->get<MeResponse>("/me")->cursor; }
    // Gives the same bytes for the same arguments, so a file can be made again for a second
    // upload. With seed 'a' (97) it starts 97, 104, 111. The values repeat every 251 bytes, which
    // does not divide the chunk size of 1024, so neighbouring chunks differ and a swapped or
    // repeated chunk would be noticed.
    static std::string pattern(size_t size, char seed) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
        return bytes;
    }

    wendra::test::TempHome home;
    std::unique_ptr<DevServer> server;
    // Declared after the server, so it is destroyed first and the client's last reference here is
    // gone before the server stops.
    std::shared_ptr<DriveAPI> api;
};

// A folder and a name without a file id ask for a new file. With knownCursor left empty, the
// request does not say how much of the feed the caller has seen.
UploadArguments newFile(fs::path local, int64_t folderId, std::string name, std::optional<int64_t> knownCursor = std::nullopt) {
    UploadArguments arguments;
    arguments.fileURL = std::move(local);
    arguments.folderId = folderId;
    arguments.name = std::move(name);
    arguments.knownCursor = knownCursor;
    return arguments;
}

// A file id without folder or name asks for a new version of that file. The base version says
// which one the edit started from, which is how the server can notice an edit made in between.
UploadArguments newVersion(fs::path local, int64_t fileId, std::optional<int64_t> baseVersionId) {
    UploadArguments arguments;
    arguments.fileURL = std::move(local);
    arguments.fileId = fileId;
    arguments.baseVersionId = baseVersionId;
    return arguments;
}

// The refusal of a failed call, or a test failure when it is something else.
const DriveAPIError* refusal(const Error& error) {
    const auto* e = error.as<DriveAPIError>();
    // ASSERT_NE cannot be used in a function that returns a value, so a null pointer still reaches
    // the caller. A test that wants to stop there has to check it, as the conflict test does.
    EXPECT_NE(e, nullptr) << error.text();
    return e;
}

// A single item's life in one chain: later steps use the ids, versions and cursors that earlier
// ones returned, so the steps cannot be reordered.
TEST_F(DriveAPIRoundTripTest, CreateListFeedUploadDownloadRenameMoveDelete) {
    auto roots = api->roots();
    ASSERT_TRUE(roots) << roots.error().text();
    ASSERT_EQ(roots->roots.size(), 3u);
    ASSERT_EQ(roots->roots[0].kind, "studio");
    const int64_t studio = roots->roots[0].folder.id;
    // Kept from before the first change, so the feed read from here later holds exactly what this
    // test did.
    const int64_t since = roots->cursor;

    auto folder = api->createFolder(studio, "Round Trip", since);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(folder->name, "Round Trip");
    EXPECT_EQ(folder->parent_id, studio);

    auto listing = api->children(studio);
    ASSERT_TRUE(listing) << listing.error().text();
    // Compares whole items, so the listing has to describe the folder just as the answer to its
    // creation did.
    EXPECT_TRUE(std::any_of(listing->items.begin(), listing->items.end(), [&](const SyncItem& i) { return i == *folder; }));

    // 3 * 1024 + 100 is 3172 bytes, so there are three full chunks and a last one of 100, which
    // covers the short final chunk.
    const std::string bytes = pattern(3 * kChunkSize + 100, 'a');
    const fs::path local = writeFile("local.bin", bytes);
    // The cursor is read anew because creating the folder has moved it on.
    auto uploaded = api->upload(newFile(local, folder->id, "Data.bin", cursor()));
    ASSERT_TRUE(uploaded) << uploaded.error().text();
    // Computed from the local file with the same chunk size, and independent of what the server
    // answered.
    auto fingerprint = DriveAPI::fingerprint(local, kChunkSize);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(uploaded->content_hash, fingerprint->contentHash);
    EXPECT_EQ(uploaded->size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(uploaded->version_number, 1);

    auto feed = api->changes(since);
    ASSERT_TRUE(feed) << feed.error().text();
    EXPECT_FALSE(feed->has_more);
    // Just the folder and the file, in the order in which they were changed.
    ASSERT_EQ(feed->items.size(), 2u);
    EXPECT_EQ(feed->items[0], *folder);
    EXPECT_EQ(feed->items[1], *uploaded);
    EXPECT_EQ(feed->cursor, cursor());

    const fs::path downloaded = fs::path(home.path()) / "downloaded.bin";
    auto got = api->download(uploaded->id, uploaded->version_id, uploaded->content_hash, downloaded);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(wendra::test::contents(downloaded), bytes);

    // A new version from the same base; the old one stays downloadable.
    const std::string edited = pattern(2 * kChunkSize, 'z');
    auto second = api->upload(newVersion(writeFile("edited.bin", edited), uploaded->id, uploaded->version_id));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->version_number, 2);
    // With no version named, the newest is downloaded. All downloads go to the same path, so this
    // also checks that an existing file is replaced.
    ASSERT_TRUE(api->download(uploaded->id, std::nullopt, second->content_hash, downloaded));
    EXPECT_EQ(wendra::test::contents(downloaded), edited);
    ASSERT_TRUE(api->download(uploaded->id, uploaded->version_id, uploaded->content_hash, downloaded));
    EXPECT_EQ(wendra::test::contents(downloaded), bytes);

    // The empty folder argument leaves the file where it is; in the move below, the empty name
    // keeps the folder's name.
    auto renamed = api->updateFile(uploaded->id, "Renamed.bin", std::nullopt, cursor());
    ASSERT_TRUE(renamed) << renamed.error().text();
    EXPECT_EQ(renamed->name, "Renamed.bin");
    auto moved = api->updateFolder(folder->id, std::nullopt, idOf("Studio/Templates"), cursor());
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(moved->parent_id, idOf("Studio/Templates"));

    const int64_t beforeDelete = cursor();
    // A file deletion names the version it is based on, while a folder deletion gives the cursor
    // the client has seen.
    ASSERT_TRUE(api->deleteFile(uploaded->id, second->version_id));
    ASSERT_TRUE(api->deleteFolder(folder->id, cursor()));
    auto deletions = api->changes(beforeDelete);
    ASSERT_TRUE(deletions);
    // The file went before its folder, so each deletion adds one item of its own.
    ASSERT_EQ(deletions->items.size(), 2u);
    for (const auto& item : deletions->items) EXPECT_TRUE(item.deleted);
}

TEST_F(DriveAPIRoundTripTest, UnchangedChunksAreNotSentAgain) {
    const std::string bytes = pattern(4 * kChunkSize, 'q');
    const fs::path local = writeFile("same.bin", bytes);
    auto first = api->upload(newFile(local, idOf("Studio"), "One.bin"));
    ASSERT_TRUE(first) << first.error().text();
    // Every chunk upload now fails: a second upload of the same bytes must not need any.
    Fault fault;
    fault.endpoint = "upload-chunk";
    fault.status = 503;
    server->faults().add(fault);
    // The name differs because a second "One.bin" in the same folder would be refused as existing.
    // Only the content is shared, and it is enough for the server to find all four chunks.
    auto second = api->upload(newFile(local, idOf("Studio"), "Two.bin"));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->content_hash, first->content_hash);
}

// The name picks the branch that provokes the refusal and also becomes part of the test's name.
struct ConflictCase {
    const char* name;
    int64_t status;
    const char* conflict;  // "" when the refusal carries none
};

// WithParamInterface adds the parameter without a second ::testing::Test base, which the fixture
// already brings.
class DriveAPIConflictTest : public DriveAPIRoundTripTest, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(DriveAPIConflictTest, ArriveAsHTTPRefusalsWithTheirBody) {
    const std::string kind = GetParam().name;
    const int64_t studio = idOf("Studio");
    const int64_t welcome = idOf("Studio/Welcome.txt");
    // Read before the other user's change, so it is out of date by the time a branch sends it.
    const int64_t known = cursor();
    const auto welcomeItem = api->item("file", welcome);
    ASSERT_TRUE(welcomeItem);
    const fs::path local = writeFile("mine.txt", "my edit");

    // Starts as a success, so a case name that matches no branch fails at the check below instead
    // of passing unnoticed.
    Result<SyncItem> outcome = *welcomeItem;
    if (kind == "stale") {
        const int64_t templates = idOf("Studio/Templates");
        // The rename happens after known was read, so creating a folder inside with that cursor is
        // refused as stale.
        server->drive().adminRename("folder", templates, "Patterns");
        outcome = api->createFolder(templates, "Mine", known);
    } else if (kind == "exists") {
        outcome = api->upload(newFile(local, studio, "Welcome.txt"));
    } else if (kind == "changed") {
        // The file is now at version 2 while the upload still names version 1 as its base.
        server->drive().adminEditFile(welcome, std::string("their edit"));
        outcome = api->upload(newVersion(local, welcome, welcomeItem->version_id));
    } else if (kind == "gone") {
        server->drive().adminDelete("file", welcome);
        outcome = api->upload(newVersion(local, welcome, welcomeItem->version_id));
    } else if (kind == "not-found") {
        // The same deletion as for "gone", but a rename of the missing file is a plain 404 without
        // a conflict kind, while an upload based on a version of it is a 409.
        server->drive().adminDelete("file", welcome);
        outcome = api->updateFile(welcome, "x.txt", std::nullopt, std::nullopt);
    } else if (kind == "locked") {
        outcome = api->updateFile(idOf("Studio/Budget 2024.csv"), "x.csv", std::nullopt, std::nullopt);
    }
    ASSERT_FALSE(outcome);
    const auto* error = refusal(outcome.error());
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->isHTTP(GetParam().status)) << outcome.error().text();
    ASSERT_TRUE(error->body.has_value());
    EXPECT_TRUE(error->body->message.has_value());
    // Tests the first character, which is the terminator when the string is empty.
    if (*GetParam().conflict) {
        EXPECT_EQ(error->conflict(), GetParam().conflict);
    } else {
        EXPECT_FALSE(error->conflict().has_value());
    }
    // This refusal also carries the server's current item, so a client can see what it collided
    // with without asking again.
    if (kind == "changed") {
        ASSERT_TRUE(error->body->current.has_value());
        EXPECT_EQ(error->body->current->version_number, 2);
        EXPECT_EQ(error->body->current->id, welcome);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DriveAPIConflictTest,
                         ::testing::Values(ConflictCase{"stale", 409, "stale"}, ConflictCase{"exists", 409, "exists"},
                                           ConflictCase{"changed", 409, "changed"}, ConflictCase{"gone", 409, "gone"},
                                           ConflictCase{"not-found", 404, ""}, ConflictCase{"locked", 423, ""}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // GoogleTest does not accept a hyphen in a test name, so "not-found"
                             // becomes "not_found".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST_F(DriveAPIRoundTripTest, DeletionsWithAnOldBaseAreRefused) {
    const int64_t welcome = idOf("Studio/Welcome.txt");
    const auto before = api->item("file", welcome);
    ASSERT_TRUE(before);
    server->drive().adminEditFile(welcome, std::string("their edit"));
    auto file = api->deleteFile(welcome, before->version_id);
    ASSERT_FALSE(file);
    EXPECT_EQ(refusal(file.error())->conflict(), "changed");

    const int64_t known = cursor();
    server->drive().adminCreateFolder(idOf("Harbor Renovation/Photos"), "New shoot");
    // A top-level folder is refused with 403 whatever the client has seen, so no cursor is needed
    // to show it.
    auto folder = api->deleteFolder(idOf("Harbor Renovation"), std::nullopt);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(refusal(folder.error())->isHTTP(403));
    // The folder created inside Photos after known was read is enough to make deleting Photos
    // stale, though Photos itself was not edited.
    folder = api->deleteFolder(idOf("Harbor Renovation/Photos"), known);
    ASSERT_FALSE(folder);
    EXPECT_EQ(refusal(folder.error())->conflict(), "stale");
}

TEST_F(DriveAPIRoundTripTest, ChangeFeedPagesAtAThousand) {
    const int64_t since = cursor();
    const int64_t studio = idOf("Studio");
    // 1005 folders make one full page of 1000 and a second of 5, so both values of has_more are
    // seen.
    for (int i = 0; i < 1005; ++i) {
        std::string name = "F";
        name.append(std::to_string(i));  // not `"F" + ...`, which g++ 12 at -O3 misreads as an overlapping copy
        ASSERT_TRUE(server->drive().adminCreateFolder(studio, name).ok());
    }
    auto first = api->changes(since);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->has_more);
    EXPECT_EQ(first->items.size(), 1000u);
    // Continues from the cursor of the first page. The last item being F1004 shows that nothing
    // was skipped or repeated between the pages.
    auto second = api->changes(first->cursor);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(second->has_more);
    EXPECT_EQ(second->items.size(), 5u);
    EXPECT_EQ(second->items.back().name, "F1004");
    EXPECT_EQ(second->cursor, cursor());
}

TEST_F(DriveAPIRoundTripTest, ThumbnailsForImagesOnly) {
    auto image = api->thumbnail(idOf("Studio/Logo.png"), std::nullopt, 64);
    ASSERT_TRUE(image) << image.error().text();
    ASSERT_TRUE(image->has_value());
    // A PNG file starts with one byte that is not text, followed by the letters PNG, hence the
    // offset of 1.
    EXPECT_EQ((*image)->substr(1, 3), "PNG");
    auto text = api->thumbnail(idOf("Studio/Welcome.txt"), std::nullopt, 64);
    ASSERT_TRUE(text) << text.error().text();
    // Having no thumbnail is a successful answer without a value, not an error.
    EXPECT_FALSE(text->has_value());
}

TEST_F(DriveAPIRoundTripTest, InjectedFaultsReachTheClientAsItsErrors) {
    // Each fault added here serves one request, so the call after it meets a normal server again.
    const auto add = [&](std::string endpoint, int status, bool wipe = false) {
        Fault fault;
        fault.endpoint = std::move(endpoint);
        fault.status = status;
        fault.wipe = wipe;
        fault.count = 1;
        server->faults().add(fault);
    };
    add("me", 503);
    auto busy = api->get<MeResponse>("/me");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "Can't reach Wendra (Wendra is busy (503))");

    add("me", 410, true);
    auto wipe = api->get<MeResponse>("/me");
    ASSERT_FALSE(wipe);
    ASSERT_TRUE(refusal(wipe.error())->isHTTP(410));
    EXPECT_EQ(refusal(wipe.error())->body->wipe, true);

    // A wipe that is really pending answers like the injected one. The confirmation must get
    // through while it is pending, and /me works again afterwards.
    server->drive().requestWipe(true);
    auto pending = api->get<MeResponse>("/me");
    ASSERT_FALSE(pending);
    EXPECT_EQ(refusal(pending.error())->body->wipe, true);
    ASSERT_TRUE(api->request("POST", "/wipe-confirmed"));
    EXPECT_TRUE(api->get<MeResponse>("/me"));
    EXPECT_EQ(server->drive().wipeConfirmations(), 1);

    add("download", 429);
    const fs::path target = fs::path(home.path()) / "target.txt";
    auto limited = api->download(idOf("Studio/Welcome.txt"), std::nullopt, std::nullopt, target);
    ASSERT_FALSE(limited);
    EXPECT_TRUE(refusal(limited.error())->isHTTP(429));

    Fault truncate;
    truncate.endpoint = "download";
    truncate.truncate = true;
    truncate.count = 1;
    server->faults().add(truncate);
    auto cut = api->download(idOf("Studio/Welcome.txt"), std::nullopt, std::nullopt, target);
    ASSERT_FALSE(cut);
    EXPECT_EQ(refusal(cut.error())->kind, DriveAPIError::Kind::network);
    // Neither the limited nor the truncated download may leave a file at the target.
    EXPECT_FALSE(fs::exists(target));

    auto mismatch = api->download(idOf("Studio/Welcome.txt"), std::nullopt, std::string(64, '0'), target);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().text(), "Can't reach Wendra (Download didn't match its fingerprint)");

    // A connection dropped before any answer is resent once by the transport when it was a
    // reused one, so the fault covers both attempts.
    Fault drop;
    drop.endpoint = "roots";
    drop.drop = true;
    drop.count = 2;
    server->faults().add(drop);
    auto dropped = api->roots();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(refusal(dropped.error())->kind, DriveAPIError::Kind::network);
    // Removes a drop that was left over if the connection was a new one and only one attempt was
    // made. Otherwise the next call could fail too.
    server->faults().clear();
    EXPECT_TRUE(api->roots());

    add("upload-chunk", 503);
    auto failed = api->upload(newFile(writeFile("chunky.bin", pattern(3 * kChunkSize, 'c')), idOf("Studio"), "Chunky.bin"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Can't reach Wendra (Wendra is busy (503))");
    // The fault was used up by the first attempt. The same name is accepted now, so the failed
    // upload created no file.
    EXPECT_TRUE(api->upload(newFile(writeFile("chunky.bin", pattern(3 * kChunkSize, 'c')), idOf("Studio"), "Chunky.bin")));
}

}  // namespace
}  // namespace wendra::devserver::test
