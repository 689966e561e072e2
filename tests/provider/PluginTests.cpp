// The loadable plug-in and the fileproviderctl verbs that drive it, against the scripted server.
#include <array>
#include <cstdio>

#include "tests/provider/ProviderTestSupport.h"
#include "platform/framework/PluginLoader.h"
#include "tests/support/Constants.h"

namespace wendra::test {
namespace {

// Exercises the built plug-in from outside. One test loads it into this process through the
// plug-in loader; the others run fileproviderctl as a child process and judge its exit code and
// its single line of JSON. The child talks to the test's scripted server, so replies must be
// registered before the call, which blocks until the child has ended.
struct CtlRun {
    int exitCode = -1;
    std::string out;
};

class PluginTest : public ProviderTest {
protected:
    // The arguments are pasted unquoted into a shell command, so blanks separate words and a path
    // must not contain any. The exit code stays -1 if the command can't be started or ends by a
    // signal.
    CtlRun ctl(const std::string& arguments) {
        const std::string command =
            std::string(FILEPROVIDERCTL_PATH) + " " + arguments + " --domain wendra --provider " + PROVIDER_PLUGIN_PATH +
            " 2>/dev/null";
        CtlRun run;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return run;
        std::array<char, 4096> buffer;
        // The buffer is not null-terminated, so exactly n bytes are appended. The loop ends when a
        // read returns 0.
        for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) run.out.append(buffer.data(), n);
        // Waits for the child and returns a wait status, not the exit code: on Linux an exit of 2
        // arrives as 512. It must be unpacked, and only after a normal exit.
        const int status = pclose(pipe);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }
    // A refused operation also prints JSON, so callers pass the exit code they expect. Parsing is
    // told not to throw: unreadable output gives a discarded value.
    json ctlJSON(const std::string& arguments, int expectedExit = 0) {
        auto run = ctl(arguments);
        EXPECT_EQ(run.exitCode, expectedExit) << arguments << ": " << run.out;
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
        return json::parse(run.out, nullptr, false);
    }
};

TEST_F(PluginTest, LoadsThroughThePluginLoaderAndAnswersLookUps) {
    auto loader = fp::PluginLoader::load(PROVIDER_PLUGIN_PATH);
    ASSERT_TRUE(loader.ok()) << loader.error().localizedDescription();
    // Declared after the loader and so destroyed before it. Keep that order, as the extension's
    // code lives in the loaded plug-in.
    auto extension = loader->createExtension(fp::Domain{wendra::test::kDomainIdentifier, wendra::test::kDomainDisplayName});
    ASSERT_TRUE(extension.ok());
    std::promise<fp::ItemPtr> done;
    (*extension)->itemForIdentifier("projects", [&](fp::ItemPtr item, auto) { done.set_value(item); });
    EXPECT_EQ(done.get_future().get()->filename(), "Projects");
    EXPECT_NE((*extension)->customActions(), nullptr);
    EXPECT_NE((*extension)->thumbnails(), nullptr);
}

TEST_F(PluginTest, ItemVerbPrintsEveryProperty) {
    auto item = file(12, 3, "Plan.pdf");
    // 12:30 at +02:00 is printed as 10:30Z, for both dates.
    item["modified_at"] = "2024-05-01T12:30:00+02:00";
    server.onAPI("GET", "/sync/items/file/12", jsonReply({{"item", item}}));
    auto out = ctlJSON("item f:12");
    const auto expected = json::parse(R"({"item":{"id":"f:12","parent":"d:3","filename":"Plan.pdf",
        "contentType":"application/pdf","capabilities":47,"contentVersion":"112",
        "metadataVersion":"Plan.pdf|3|0|edit","size":5,"created":"2024-05-01T10:30:00Z",
        "modified":"2024-05-01T10:30:00Z",
        "userInfo":{"item":true,"file":true,"locked":false,"markup":true,"manage":false}}})");
    EXPECT_EQ(out, expected);

    auto root = ctlJSON("item root")["item"];
    EXPECT_EQ(root["id"], fp::kRootContainerItemIdentifier);
    EXPECT_EQ(root["size"], nullptr);
    EXPECT_EQ(root["userInfo"], nullptr);
    EXPECT_EQ(root["created"], nullptr);

    auto missing = ctlJSON("item f:nope", 1);
    const auto refusal = json::parse(R"js({"error":{"domain":"NSFileProviderErrorDomain","code":-1005,
        "description":"The item no longer exists."}})js");
    EXPECT_EQ(missing, refusal);
}

TEST_F(PluginTest, ListChangesAndAnchorVerbs) {
    server.onAPI("GET", "/sync/folders/5/children", jsonReply({{"items", {file(30, 5, "a.txt")}}}));
    auto listing = ctlJSON("list d:5");
    ASSERT_EQ(listing["items"].size(), 1u);
    EXPECT_EQ(listing["items"][0]["id"], "f:30");
    // No reply is scripted for this: the working set lists as empty and brings its news through
    // changes.
    EXPECT_EQ(ctlJSON("list workingset"), json::parse(R"({"items":[]})"));

    auto gone = folder(8, 5, "Old");
    gone["deleted"] = true;
    // The deleted folder is reported by identifier alone, while the file goes to "updated". The
    // cursor 9 becomes the next anchor, and has_more tells the caller to ask again from there.
    server.onAPI("GET", "/sync/changes", jsonReply({{"cursor", 9}, {"has_more", true}, {"items", {file(30, 5, "a.txt"), gone}}}));
    auto page = ctlJSON("changes 4");
    EXPECT_EQ(page["updated"].size(), 1u);
    EXPECT_EQ(page["deleted"], json::array({"d:8"}));
    EXPECT_EQ(page["anchor"], "9");
    EXPECT_EQ(page["more"], true);
    // A single folder reports no changes and hands back the anchor it was given, 4, although the
    // server's cursor is 9.
    EXPECT_EQ(ctlJSON("changes 4 --container d:5"), json::parse(R"({"updated":[],"deleted":[],"anchor":"4","more":false})"));

    // The working set's anchor is the cursor from /me; a folder's is a constant "0".
    server.onAPI("GET", "/me", jsonReply(me(77)));
    EXPECT_EQ(ctlJSON("anchor"), json::parse(R"({"anchor":"77"})"));
    EXPECT_EQ(ctlJSON("anchor d:5"), json::parse(R"({"anchor":"0"})"));
}

TEST_F(PluginTest, FetchVerbMovesTheFileToItsDestination) {
    auto item = file(12, 3, "a.txt");
    item["size"] = 8;  // a download longer than its version's size is refused
    server.onAPI("GET", "/sync/items/file/12", jsonReply({{"item", item}}));
    server.onAPI("GET", "/files/12/download", Reply{200, "contents", "application/octet-stream"});
    const std::string destination = home.path() + "/out.txt";
    auto out = ctlJSON("fetch f:12 " + destination);
    EXPECT_EQ(out["path"], destination);
    EXPECT_EQ(out["item"]["id"], "f:12");
    // The child has already ended, so the file is complete when it is read.
    std::ifstream in(destination);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "contents");

    EXPECT_EQ(ctlJSON("fetch d:5 " + destination, 1)["error"]["code"], -1005);
}

TEST_F(PluginTest, BadUsageExitsTwo) {
    // Missing operands, a surplus one and an unknown option. Code 2 keeps wrong usage apart from
    // 1, which means that the provider refused.
    for (const std::string args : {"item", "item a b", "list", "fetch f:1", "changes", "item f:1 --bogus"})
        EXPECT_EQ(ctl(args).exitCode, 2) << args;
}

}  // namespace
}  // namespace wendra::test
