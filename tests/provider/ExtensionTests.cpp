// The extension core: look-ups, the error table, catch-up on a stale view, parent folders and
// conflicted-copy names.
#include "provider/ErrorMapping.h"
#include "tests/provider/ProviderTestSupport.h"

namespace wendra::test {
namespace {

namespace code = fp::FileProviderErrorCode;

// Drives a provider extension against a scripted server and checks what reaches the host: items,
// mapped errors, log lines and working-set signals. Each test arranges the scripted replies and
// the stored state (configuration, drive root id, seen cursor) before the call that reads them.
// Look-ups go through the extension, while the catch-up, naming and client tests call its context
// directly. The error table stands apart: it hands failures straight to fpError and needs neither
// server nor fixture.
TEST_F(ProviderTest, VirtualItemsAnswerAtOnceWithoutServerOrConfiguration) {
    unconfigure();
    EXPECT_EQ(lookup(fp::kRootContainerItemIdentifier).item, DriveItem::root());
    EXPECT_EQ(lookup("projects").item, DriveItem::projects());
    EXPECT_EQ(apiRequests(), 0u);
}

TEST_F(ProviderTest, LookUpFailuresMapToHostCodes) {
    auto bad = lookup("f:abc");
    EXPECT_EQ(bad.item, nullptr);
    ASSERT_TRUE(bad.error);
    EXPECT_TRUE(bad.error->is(fp::kFileProviderErrorDomain, code::noSuchItem));
    // Counted before f:9 is looked up, since that one does reach the server. A malformed number is
    // refused from the identifier alone.
    EXPECT_EQ(apiRequests(), 0u);

    server.onAPI("GET", "/sync/items/file/9", Reply{404, ""});
    EXPECT_TRUE(lookup("f:9").error->is(fp::kFileProviderErrorDomain, code::noSuchItem));

    unconfigure();
    start();
    EXPECT_TRUE(lookup("d:5").error->is(fp::kFileProviderErrorDomain, code::notAuthenticated));
    // A failed look-up leaves no " failed: " line in the log, whichever of the three ways it
    // failed. Fetching differs: its refusals are logged in that form.
    for (const auto& line : logLines()) EXPECT_EQ(line.find(" failed: "), std::string::npos) << line;
}

TEST_F(ProviderTest, LookUpAnswersTheServerItem) {
    server.onAPI("GET", "/sync/items/folder/5", jsonReply({{"item", folder(5, 4, "Plans")}}));
    auto found = lookup("d:5");
    ASSERT_TRUE(found.item);
    EXPECT_FALSE(found.error);
    EXPECT_EQ(found.item->itemIdentifier(), "d:5");
    EXPECT_EQ(found.item->filename(), "Plans");
}

TEST_F(ProviderTest, UndecodableReplyReachesTheHostAsTheDecodingFailure) {
    // The record holds nothing but an id, so it can't be decoded. The host must hear of a decoding
    // failure and not of noSuchItem, which would tell it that the folder is gone.
    server.onAPI("GET", "/sync/items/folder/5", jsonReply({{"item", {{"id", 5}}}}));
    auto found = lookup("d:5");
    ASSERT_TRUE(found.error);
    EXPECT_EQ(found.error->domain, fp::kCocoaErrorDomain);
    EXPECT_EQ(found.error->code, kCocoaCoderReadCorruptError);
}

TEST_F(ProviderTest, StartIsLogged) {
    start();
    EXPECT_TRUE(logged("extension started for domain wendra"));
}

// One row of the error table. The label becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores.
struct MappingCase {
    std::string label;
    Error error;
    fp::Error expected;
};

// Both parts are optional so that a row can leave either out. A 409 without a message falls back
// to "changed elsewhere"; a 403 without a body keeps an empty text after the colon.
ConflictBody conflictBody(std::optional<std::string> conflict, std::optional<std::string> message = std::nullopt) {
    ConflictBody body;
    body.conflict = std::move(conflict);
    body.message = std::move(message);
    return body;
}

class FpErrorTable : public ::testing::TestWithParam<MappingCase> {};

TEST_P(FpErrorTable, MapsEveryFailure) { EXPECT_EQ(fpError(GetParam().error), GetParam().expected); }

// A 409 is split by its conflict word: "stale" becomes serverUnreachable, while "changed", "gone"
// and a missing body become a filename collision. Both 401 and 410 read as not authenticated. A
// status with no rule of its own, such as 418 or 0, ends as Cocoa error 512 with the server's
// message, if there is one. Errors the extension raised itself keep their domain and code, so a
// refusal made locally isn't turned into a network failure.
INSTANTIATE_TEST_SUITE_P(
    Table, FpErrorTable,
    ::testing::Values(
        MappingCase{"stale", DriveAPIError::http(409, conflictBody("stale")), fp::serverUnreachableError("Wendra answered 409: changed elsewhere")},
        MappingCase{"changed", DriveAPIError::http(409, conflictBody("changed")), fp::filenameCollisionError("Wendra answered 409: changed elsewhere")},
        MappingCase{"gone", DriveAPIError::http(409, conflictBody("gone", "gone elsewhere")), fp::filenameCollisionError("Wendra answered 409: gone elsewhere")},
        MappingCase{"conflictNoBody", DriveAPIError::http(409), fp::filenameCollisionError("Wendra answered 409: changed elsewhere")},
        MappingCase{"upgrade", DriveAPIError::http(426), fp::serverUnreachableError("Wendra answered 426: this version is too old for the server")},
        MappingCase{"unauthorized", DriveAPIError::http(401, conflictBody(std::nullopt, "Sign in again")), fp::notAuthenticatedError("Wendra answered 401: Sign in again")},
        MappingCase{"goneForever", DriveAPIError::http(410), fp::notAuthenticatedError("Wendra answered 410: this computer was signed out")},
        MappingCase{"forbidden", DriveAPIError::http(403, conflictBody(std::nullopt, "No access")),
                    fp::cocoaError(513, "Wendra answered 403: No access")},
        MappingCase{"forbiddenNoBody", DriveAPIError::http(403), fp::cocoaError(513, "Wendra answered 403: ")},
        MappingCase{"notFound", DriveAPIError::http(404), fp::noSuchItemError("Wendra answered 404: not found")},
        MappingCase{"tooLarge", DriveAPIError::http(413), fp::insufficientQuotaError("Wendra answered 413: not enough space on the server")},
        MappingCase{"notHTTP", DriveAPIError::http(0), fp::cocoaError(512, "Wendra answered 0: ")},
        MappingCase{"teapot", DriveAPIError::http(418, conflictBody(std::nullopt, "x")),
                    fp::cocoaError(512, "Wendra answered 418: x")},
        MappingCase{"network", DriveAPIError::busy(503), fp::serverUnreachableError("Can't reach Wendra (Wendra is busy (503))")},
        MappingCase{"notConfigured", DriveAPIError::notConfigured(), fp::notAuthenticatedError("Wendra Drive isn't connected")},
        MappingCase{"localChanged", DriveAPIError::localChanged(), fp::serverUnreachableError("The file changed while it was uploading")},
        MappingCase{"ownHostError", extensionError(fp::cocoaError(513, "Put things inside the drive.")),
                    fp::cocoaError(513, "Put things inside the drive.")},
        MappingCase{"ownDeletionRejected", extensionError(fp::deletionRejectedError()), fp::deletionRejectedError("The deletion was refused.")},
        MappingCase{"decoding", DecodingError{"missing key"},
                    fp::cocoaError(4864, DecodingError{"missing key"}.text())},
        MappingCase{"fileSystem", FileSystemError{2, "open", "/x"},
                    fp::makeError("NSPOSIXErrorDomain", 2, FileSystemError{2, "open", "/x"}.text())}),
    [](const auto& info) { return info.param.label; });

TEST_F(ProviderTest, CatchUpIfStaleLogsAndSignalsTheWorkingSet) {
    auto& context = *start().context();
    // Neither a 409 with another conflict word nor a busy server means that the host's view is
    // behind, so these two calls must leave the signal list empty.
    context.catchUpIfStale(DriveAPIError::http(409, conflictBody("changed")), "modify a.txt");
    context.catchUpIfStale(DriveAPIError::busy(503), "modify a.txt");
    EXPECT_TRUE(service->manager()->signals().empty());

    // No cursor has been stored yet, so the log line shows "?" in its place.
    context.catchUpIfStale(DriveAPIError::http(409, conflictBody("stale")), "modify a.txt");
    EXPECT_TRUE(logged("modify a.txt waits until Finder has caught up with Wendra (changed elsewhere since cursor ?)"));
    // The cursor is read when the message is written: the same context now logs 140 without being
    // started again.
    DriveShared::setSeenCursor(140);
    context.catchUpIfStale(DriveAPIError::http(409, conflictBody("stale")), "delete d:4");
    EXPECT_TRUE(logged("delete d:4 waits until Finder has caught up with Wendra (changed elsewhere since cursor 140)"));
    // The list covers the whole test. Two stale conflicts give two signals, which shows that
    // repeated signals are not merged and that the earlier calls added none.
    EXPECT_EQ(service->manager()->signals(),
              (std::vector<std::string>{fp::kWorkingSetContainerItemIdentifier, fp::kWorkingSetContainerItemIdentifier}));
}

TEST_F(ProviderTest, ParentFolderIdNamesOnlyServerFolders) {
    using C = ExtensionContext;
    // Asked before a drive root id is stored: the root is then a purely virtual folder with no
    // server id to create things in. The order matters, as the same question gives 12 at the end.
    EXPECT_EQ(C::parentFolderId(fp::kRootContainerItemIdentifier), std::nullopt);
    EXPECT_EQ(C::parentFolderId("d:5"), 5);
    EXPECT_EQ(C::parentFolderId("f:5"), std::nullopt);
    EXPECT_EQ(C::parentFolderId("projects"), std::nullopt);
    EXPECT_EQ(C::parentFolderId(fp::kWorkingSetContainerItemIdentifier), std::nullopt);
    EXPECT_EQ(C::parentFolderId("d:x"), std::nullopt);
    // From here on the root stands for server folder 12, so new items placed at the top have a
    // parent.
    DriveShared::setDriveRootId(12);
    EXPECT_EQ(C::parentFolderId(fp::kRootContainerItemIdentifier), 12);
}

// A clock that stands still, so the date in the expected names is fixed. Noon UTC is still 1 May
// in zones from twelve hours behind to just under twelve hours ahead.
std::shared_ptr<Clock> mayFirst() {
    using namespace std::chrono;
    return std::make_shared<FixedClock>(sys_days(year(2024) / 5 / 1) + hours(12));
}

TEST_F(ProviderTest, ConflictNameKeepsTheExtensionAndNamesDeviceAndDay) {
    auto& context = *start(mayFirst()).context();
    // The suffix goes in front of the last dot only, so "archive.tar.gz" is split into
    // "archive.tar" and "gz". A name without a dot takes the suffix at its end.
    const std::vector<std::pair<std::string, std::string>> table{
        {"Report.pdf", "Report (Studio-Mac conflicted copy 2024-05-01).pdf"},
        {"Notes", "Notes (Studio-Mac conflicted copy 2024-05-01)"},
        {"archive.tar.gz", "archive.tar (Studio-Mac conflicted copy 2024-05-01).gz"}};
    for (const auto& [name, expected] : table) EXPECT_EQ(context.conflictName(name), expected);
    EXPECT_EQ(apiRequests(), 0u);
}

// The device name comes from the stored configuration. Without one the name is still built, with
// "Mac" as the device, so a conflicting edit can be named even when signed out.
TEST_F(ProviderTest, ConflictNameWithoutConfigurationSaysMac) {
    unconfigure();
    EXPECT_EQ(start(mayFirst()).context()->conflictName("Report.pdf"), "Report (Mac conflicted copy 2024-05-01).pdf");
}

TEST_F(ProviderTest, ClientIsKeptUntilAnotherAccountIsStored) {
    auto& context = *start().context();
    auto first = context.client();
    ASSERT_TRUE(first.ok());
    // Compares the client handles themselves, so asking twice must give the same client and not a
    // newly built one with equal settings.
    EXPECT_EQ(*context.client(), *first);
    // The same account stored again keeps the client (and what it learnt).
    configure("Studio-Mac");
    EXPECT_EQ(*context.client(), *first);
    // A new token or device is used from the next operation on, without a restart.
    configure("Other-Mac");
    auto second = context.client();
    ASSERT_TRUE(second.ok());
    EXPECT_NE(*second, *first);
    EXPECT_EQ((*second)->config.device, "Other-Mac");
    EXPECT_TRUE(logged("the stored account changed: using it from now on"));
    // Signed out: no client, the operation fails as not connected.
    unconfigure();
    // The stored account is consulted on each call: the context that just served Other-Mac now
    // refuses. This is the text that the notConfigured row above turns into notAuthenticated.
    auto none = context.client();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text(), "Wendra Drive isn't connected");
}

}  // namespace
}  // namespace wendra::test
