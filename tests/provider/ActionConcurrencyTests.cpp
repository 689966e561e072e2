// Actions started together open their links one at a time.
#include <set>

#include "tests/provider/ActionSupport.h"

namespace wendra::test {
namespace {

TEST_F(ActionTest, ConcurrentActionsOpenOneLinkAtATime) {
    // The stand-in notes an overlap when it finds another one still running.
    const std::string busy = (bin / "busy").string();
    // mkdir creates the directory or fails in one step, so it detects overlap: an opener started
    // during another's 0.05 second sleep fails it and appends an x. The link is recorded before
    // rmdir marks the opener as finished.
    installOpenerScript("/bin/mkdir '" + busy + "' 2>/dev/null || printf x >> '" + (bin / "overlap").string() + "'\n" +
                        "/bin/sleep 0.05\n" +
                        "printf '%s\\n' \"$1\" >> '" + (bin / "opened").string() + "'\n" +
                        "/bin/rmdir '" + busy + "'\n");
    constexpr int kActions = 6;
    for (int id = 1; id <= kActions; ++id)
        server.onAPI("GET", "/sync/items/file/" + std::to_string(id), jsonReply({{"item", file(id, 1, "n")}}));
    // Sized once and never grown, because each callback keeps a reference to its element; id 1
    // settles done[0].
    std::vector<std::promise<fp::Expected<void>>> done(kActions);
    for (int id = 1; id <= kActions; ++id) {
        auto& promise = done[static_cast<size_t>(id - 1)];
        (void)ext().performAction("wendra.open", {"f:" + std::to_string(id)},
                                  [&promise](fp::Expected<void> e) { promise.set_value(std::move(e)); });
    }
    // Waits only after all six have been started, so they can compete.
    for (auto& promise : done) EXPECT_TRUE(promise.get_future().get().ok());
    EXPECT_FALSE(std::filesystem::exists(bin / "overlap"));
    std::istringstream lines(opened());
    // A set, so a link opened twice in place of another leaves fewer than six.
    std::set<std::string> links;
    for (std::string line; std::getline(lines, line);) links.insert(line);
    EXPECT_EQ(links.size(), static_cast<size_t>(kActions));
}

}  // namespace
}  // namespace wendra::test
