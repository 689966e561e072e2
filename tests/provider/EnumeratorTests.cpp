// Listings of the top level, the Projects folder, the working set and folders; change pages
// and sync anchors.
#include "tests/provider/ProviderTestSupport.h"

namespace wendra::test {
namespace {

namespace code = fp::FileProviderErrorCode;

// Checks what the extension lists for its containers, how it reports change pages, and which sync
// anchors it hands out. Each test gives the loopback server its replies, runs list(), changes() or
// anchor() and compares the collected result, often with the log and the request count as well.
// Some state outlives a single call: the drive root id, recorded by a top-level listing and used
// to filter change pages, and the last seen cursor, which only a successful page moves. The
// builders here produce the server's list of areas.
json root(std::string kind, json folder, std::optional<bool> drive = std::nullopt) {
    json r{{"kind", std::move(kind)}, {"folder", std::move(folder)}};
    // The key is left out when no value is given, so a test can serve an area without the flag as
    // well as one that says false.
    if (drive) r["drive"] = *drive;
    return r;
}

json roots(json list) { return {{"cursor", 10}, {"roots", std::move(list)}}; }

class EnumeratorTest : public ProviderTest {
protected:
    void serveAreas(json list) { server.onAPI("GET", "/sync/roots", jsonReply(roots(std::move(list)))); }
};

// The studio's folder appears directly at the top level, while projects are gathered under the
// single entry "projects" and show up only when that is listed.
TEST_F(EnumeratorTest, TopLevelIsStudioThenProjects) {
    serveAreas({root("studio", folder(1, std::nullopt, "Studio")), root("project", folder(8, std::nullopt, "A", 1)),
                root("project", folder(9, std::nullopt, "B", 2))});
    auto top = list(fp::kRootContainerItemIdentifier);
    EXPECT_FALSE(top.error);
    EXPECT_EQ(identifiers(top.items), (std::vector<std::string>{"d:1", "projects"}));
    EXPECT_EQ(top.items[0]->filename(), "Studio");
    EXPECT_EQ(identifiers(list("projects").items), (std::vector<std::string>{"d:8", "d:9"}));
}

TEST_F(EnumeratorTest, TopLevelWithoutStudioIsOnlyProjects) {
    serveAreas({root("project", folder(8, std::nullopt, "A", 1))});
    EXPECT_EQ(identifiers(list(fp::kRootContainerItemIdentifier).items), (std::vector<std::string>{"projects"}));
}

// An area flagged as the drive takes over the top level: neither the studio nor "projects" is
// shown, only the children of folder 12. They name the root container as their parent instead of
// d:12, which the user never sees as a folder. The recorded id lets change pages leave that folder
// out later.
TEST_F(EnumeratorTest, DriveAreaReplacesTheTopLevelAndIsRecorded) {
    serveAreas({root("studio", folder(1, std::nullopt, "Studio"), false),
                root("project", folder(12, std::nullopt, "Drive", 3), true)});
    json children{{"cursor", 10}, {"items", {folder(20, 12, "Docs"), file(21, 12, "a.txt")}}};
    server.onAPI("GET", "/sync/folders/12/children", jsonReply(children));
    auto top = list(fp::kRootContainerItemIdentifier);
    EXPECT_EQ(identifiers(top.items), (std::vector<std::string>{"d:20", "f:21"}));
    EXPECT_EQ(top.items[0]->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
    EXPECT_EQ(DriveShared::driveRootId(), 12);
}

TEST_F(EnumeratorTest, FolderListsItsChildrenDeletedOnesIncluded) {
    auto gone = file(31, 5, "old.txt");
    gone["deleted"] = true;
    server.onAPI("GET", "/sync/folders/5/children", jsonReply({{"items", {file(30, 5, "b.txt"), gone}}}));
    auto listing = list("d:5");
    EXPECT_EQ(identifiers(listing.items), (std::vector<std::string>{"f:30", "f:31"}));
    EXPECT_EQ(listing.finishes, 1);
}

TEST_F(EnumeratorTest, WorkingSetIsEmptyWithoutAServerRequest) {
    auto listing = list(fp::kWorkingSetContainerItemIdentifier);
    EXPECT_FALSE(listing.error);
    EXPECT_TRUE(listing.items.empty());
    EXPECT_EQ(apiRequests(), 0u);
}

// A file, a bad number and an unknown word are all refused before any request. Other failures
// write a line containing " failed: ", so the loop makes sure that no such line exists.
TEST_F(EnumeratorTest, FileOrUnreadableContainerFailsWithoutALogLine) {
    for (const std::string container : {"f:3", "d:x", "junk"}) {
        auto listing = list(container);
        ASSERT_TRUE(listing.error) << container;
        EXPECT_TRUE(listing.error->is(fp::kFileProviderErrorDomain, code::noSuchItem)) << container;
    }
    EXPECT_EQ(apiRequests(), 0u);
    for (const auto& line : logLines()) EXPECT_EQ(line.find(" failed: "), std::string::npos) << line;
}

// A busy server and a missing configuration map to different errors, and each failed listing or
// change page is logged under its own prefix.
TEST_F(EnumeratorTest, FailuresAreLoggedAndMapped) {
    server.onAPI("GET", "/sync/folders/5/children", Reply{503, ""});
    auto busy = list("d:5");
    EXPECT_TRUE(busy.error->is(fp::kFileProviderErrorDomain, code::serverUnreachable));
    EXPECT_TRUE(logged("enumerate d:5 failed: Can't reach Wendra (Wendra is busy (503))"));

    unconfigure();
    start();
    // The working set needs no server request, but it still fails when there is no configuration.
    auto working = list(fp::kWorkingSetContainerItemIdentifier);
    EXPECT_TRUE(working.error->is(fp::kFileProviderErrorDomain, code::notAuthenticated));
    EXPECT_TRUE(logged("enumerate " + std::string(fp::kWorkingSetContainerItemIdentifier) +
                       " failed: Wendra Drive isn't connected"));
    auto page = changes("5");
    EXPECT_TRUE(page.error->is(fp::kFileProviderErrorDomain, code::notAuthenticated));
    EXPECT_TRUE(logged("changes failed: Wendra Drive isn't connected"));
    EXPECT_EQ(anchor(), std::nullopt);
}

// Four items arrive and three are reported: folder 12 is the drive root and is dropped, folder 8
// goes to the deletions, and the other two are updates. Each group comes in one call, and the
// logged counts are those after the drop.
TEST_F(EnumeratorTest, ChangePageReportsUpdatesThenDeletionsAndDropsTheDriveRoot) {
    DriveShared::setDriveRootId(12);
    auto deletedFolder = folder(8, 12, "Old");
    deletedFolder["deleted"] = true;
    json page{{"cursor", 140},
              {"has_more", true},
              {"items", {folder(12, std::nullopt, "Drive", 3), file(21, 12, "a.txt"), deletedFolder, folder(22, 12, "New")}}};
    server.onAPI("GET", "/sync/changes", jsonReply(page));

    auto got = changes("100");
    EXPECT_FALSE(got.error);
    EXPECT_EQ(identifiers(got.updated), (std::vector<std::string>{"f:21", "d:22"}));
    EXPECT_EQ(got.deleted, (std::vector<std::string>{"d:8"}));
    EXPECT_EQ(got.updateCalls, 1);
    EXPECT_EQ(got.deleteCalls, 1);
    EXPECT_EQ(got.anchor, "140");
    EXPECT_TRUE(got.more);
    EXPECT_TRUE(logged("changes 100 \u2192 140: 2 updated, 1 deleted"));
    EXPECT_EQ(DriveShared::seenCursor(), 140);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The anchor "100" is sent back to the server as the cursor.
    EXPECT_EQ(requests[0].query, (std::map<std::string, std::string>{{"cursor", "100"}, {"limit", "1000"}}));
}

// With nothing to report the observer gets neither call, not even with an empty list, but the page
// still finishes with an anchor.
TEST_F(EnumeratorTest, EmptyPageReportsNothingButStillRecordsTheCursor) {
    server.onAPI("GET", "/sync/changes", jsonReply({{"cursor", 7}, {"has_more", false}, {"items", json::array()}}));
    auto got = changes("7");
    EXPECT_EQ(got.updateCalls + got.deleteCalls, 0);
    EXPECT_EQ(got.anchor, "7");
    EXPECT_TRUE(logged("changes 7 \u2192 7: 0 updated, 0 deleted"));
    EXPECT_EQ(DriveShared::seenCursor(), 7);
}

// An anchor has to be a number from end to end: "12x" starts from 0, not from 12.
TEST_F(EnumeratorTest, AnchorsThatAreNotNumbersStartFromZero) {
    for (const std::string anchor : {"abc", "", "12x", "\xff\xfe"}) {
        // Each round starts with an empty request list, which the check for exactly one request
        // relies on.
        server.clear();
        server.onAPI("GET", "/sync/changes", jsonReply({{"cursor", 3}, {"has_more", false}, {"items", json::array()}}));
        EXPECT_EQ(changes(anchor).anchor, "3");
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].query.at("cursor"), "0") << anchor;
    }
}

// The cursor is set beforehand so that a change would show. Keeping 5 means that the next attempt
// asks for the same page again.
TEST_F(EnumeratorTest, FailedPageRecordsNothing) {
    DriveShared::setSeenCursor(5);
    server.onAPI("GET", "/sync/changes", Reply{500, ""});
    auto got = changes("5");
    EXPECT_TRUE(got.error->is(fp::kFileProviderErrorDomain, code::serverUnreachable));
    EXPECT_TRUE(logged("changes failed: Can't reach Wendra (Wendra is busy (500))"));
    EXPECT_EQ(DriveShared::seenCursor(), 5);
}

// Only the working set asks the server for changes. A folder gets its anchor back unchanged, with
// nothing more to come.
TEST_F(EnumeratorTest, ChangesOfAFolderFinishAtOnceWithTheSameAnchor) {
    auto got = changes("55", "d:5");
    EXPECT_EQ(got.anchor, "55");
    EXPECT_FALSE(got.more);
    EXPECT_EQ(got.updateCalls + got.deleteCalls, 0);
    EXPECT_EQ(apiRequests(), 0u);
}

TEST_F(EnumeratorTest, CurrentAnchorIsTheMeCursorForTheWorkingSetAndZeroElsewhere) {
    server.onAPI("GET", "/me", jsonReply(me(321, 1024)));
    EXPECT_EQ(anchor("d:5"), "0");
    EXPECT_EQ(anchor(fp::kRootContainerItemIdentifier), "0");
    EXPECT_EQ(apiRequests(), 0u);
    EXPECT_EQ(anchor(), "321");
    // The same /me reply that supplied the anchor also sets the client's chunk size.
    EXPECT_EQ((*ext().context()->client())->chunkSize(), 1024);

    server.clear();
    server.onAPI("GET", "/me", Reply{503, ""});
    // A failed request gives no anchor at all; the 321 from before isn't reused.
    EXPECT_EQ(anchor(), std::nullopt);
}

// The host may keep an enumerator after its extension is gone. It then has to answer with an error
// and without a request, and still finish, or the host would wait for ever.
TEST_F(EnumeratorTest, EnumeratorOutlivingItsExtensionFailsAsNotConfigured) {
    auto enumerator = ext().enumeratorForContainerItemIdentifier("d:5");
    extension.reset();
    auto observer = std::make_shared<Observer>();
    enumerator->enumerateItems(observer, fp::kInitialPageSortedByName);
    auto listing = observer->listing();
    EXPECT_TRUE(listing.error->is(fp::kFileProviderErrorDomain, code::notAuthenticated));
    EXPECT_EQ(apiRequests(), 0u);
}

}  // namespace
}  // namespace wendra::test
