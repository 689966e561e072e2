// The drive's status in words, and its entries in the desktop on a private session bus: the
// cloud-provider account GNOME Files' sidebar reads (name, folder, status, icon, menu and its
// actions) and the tray item (status, tooltip, menu), following the drive's state as it
// changes: syncing with bytes left, offline, paused, sign-in needed, items needing attention.
#include <gio/gio.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/host/desktop/StatusEntries.h"
#include "tests/platform/host/DesktopSession.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

namespace fp::hosttest {
namespace {

using host::DriveFacts;
using host::DriveStatus;
using host::StatusEntries;
using wendra::test::eventually;

// Each row gives the facts and the words, kind and offers expected from them. The rows also fix
// which fact wins when several hold: paused beats offline, offline beats items to send, and items
// to send beat items needing attention. In the last row two items to send and one needing
// attention read "Syncing 2 items", yet the problems are still offered.
TEST(DriveStatusWords, EachStateReadsAsTheUserIsTold) {
    using K = DriveStatus::Kind;
    // Facts a row leaves out keep their defaults, so the empty first row is a drive with nothing
    // to report. Items to send and to fetch are added up: 2 and 1 read as 3 items. With no bytes
    // left the part in brackets disappears.
    struct Case {
        DriveFacts facts;
        K kind;
        std::string text;
        bool signIn, problems;
    } cases[] = {
        {{}, K::upToDate, "Up to date", false, false},
        {{.itemsToSend = 12, .bytesLeft = 40'000'000}, K::syncing, "Syncing 12 items (40 MB left)", false, false},
        {{.itemsToSend = 1, .bytesLeft = 0}, K::syncing, "Syncing 1 item", false, false},
        {{.itemsToSend = 2, .itemsToFetch = 1, .bytesLeft = 1'234'567'890}, K::syncing, "Syncing 3 items (1.2 GB left)", false, false},
        {{.reachability = host::Reachability::offline, .itemsToSend = 4}, K::offline, "Offline: changes wait on this computer", false, false},
        {{.paused = true, .reachability = host::Reachability::offline, .itemsToSend = 4}, K::paused, "Paused", false, false},
        {{.reachability = host::Reachability::signInNeeded, .needAttention = 1}, K::signInNeeded, "Sign-in needed", true, true},
        {{.needAttention = 3}, K::attention, "3 items need attention", false, true},
        {{.needAttention = 1}, K::attention, "1 item needs attention", false, true},
        {{.itemsToSend = 2, .needAttention = 1}, K::syncing, "Syncing 2 items", false, true},
    };
    for (const auto& c : cases) {
        const auto s = host::describeDrive(c.facts);
        // The expected text is streamed as the row's name, since a failed kind or flag would not
        // tell which row it came from.
        EXPECT_EQ(s.kind, c.kind) << c.text;
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.offersSignIn, c.signIn) << c.text;
        EXPECT_EQ(s.offersProblems, c.problems) << c.text;
        EXPECT_FALSE(s.icon.empty());
    }
    // Units are decimal, so 12'300 bytes are 12 KB. The last case guards the step between units:
    // 999'999 must round up to "1.0 MB" and not read as a thousand KB.
    EXPECT_EQ(host::bytesInWords(800), "800 bytes");
    EXPECT_EQ(host::bytesInWords(12'300), "12 KB");
    EXPECT_EQ(host::bytesInWords(5'500'000), "5.5 MB");
    EXPECT_EQ(host::bytesInWords(999'999), "1.0 MB");
}

// A client of the private bus, as the file manager and the tray are.
class BusClient {
public:
    // The message-bus flag makes the connection register with the bus daemon, which calls
    // addressed to a bus name depend on. A failed connection leaves bus_ null for ok() to report;
    // the error itself is dropped.
    explicit BusClient(const std::string& address) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    ~BusClient() {
        if (bus_) g_object_unref(bus_);
    }
    bool ok() const { return bus_ != nullptr; }
    // The reply of a call, or null.
    GVariant* call(const char* path, const char* interface, const char* method, GVariant* params, const char* replyType) {
        // Blocks for up to 2000 ms. A null reply type accepts whatever comes back, while a reply
        // of another type than the one given counts as an error and gives null. Floating
        // parameters are consumed by the call, and the caller must unref the reply.
        return g_dbus_connection_call_sync(bus_, StatusEntries::kBusName, path, interface, method, params,
                                           replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                                           nullptr, nullptr);
    }
    std::string property(const std::string& path, const char* interface, const char* name) {
        GVariant* reply = call(path.c_str(), "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)");
        if (!reply) return "<none>";
        GVariant* value = nullptr;
        // Unpacking hands out a new reference to the inner value, so value and reply are each
        // released below.
        g_variant_get(reply, "(v)", &value);
        std::string out;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(value, nullptr);
        else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) out = std::to_string(g_variant_get_int32(value));
        else {
            // FALSE leaves type annotations out of the printed text.
            gchar* printed = g_variant_print(value, FALSE);
            out = printed;
            g_free(printed);
        }
        g_variant_unref(value);
        g_variant_unref(reply);
        return out;
    }
    // The labels and actions of the account's exported menu (org.gtk.Menus), in order.
    std::vector<std::pair<std::string, std::string>> menu(const std::string& path) {
        std::vector<std::pair<std::string, std::string>> items;
        // Start subscribes to group 0 and answers with its present contents; the End call below
        // gives that subscription up. The trailing comma in the parameters makes a tuple of one
        // array, which is the signature the method takes.
        GVariant* reply = call(path.c_str(), "org.gtk.Menus", "Start", g_variant_new_parsed("([uint32 0],)"), "(a(uuaa{sv}))");
        if (!reply) return items;
        GVariantIter* groups = nullptr;
        g_variant_get(reply, "(a(uuaa{sv}))", &groups);
        guint32 group = 0, menu = 0;
        GVariantIter* entries = nullptr;
        // This form of iteration gives a fresh entries iterator for each menu, so the loop body
        // has to free it.
        while (g_variant_iter_next(groups, "(uuaa{sv})", &group, &menu, &entries)) {
            GVariant* entry = nullptr;
            while ((entry = g_variant_iter_next_value(entries))) {
                const gchar* label = nullptr;
                const gchar* action = nullptr;
                // Both lookups lend pointers into entry, so the strings must be copied before
                // entry is released. A missing key leaves its pointer null: an entry without a
                // label is skipped, and one without an action gets an empty string.
                g_variant_lookup(entry, "label", "&s", &label);
                g_variant_lookup(entry, "action", "&s", &action);
                if (label) items.emplace_back(label, action ? action : "");
                g_variant_unref(entry);
            }
            g_variant_iter_free(entries);
        }
        g_variant_iter_free(groups);
        call(path.c_str(), "org.gtk.Menus", "End", g_variant_new_parsed("([uint32 0],)"), nullptr);
        g_variant_unref(reply);
        return items;
    }
    // Sends no parameter and no platform data; the empty containers carry explicit types because
    // none can be inferred from them. True means the call was answered, not that the action has
    // taken effect, so tests wait for the status to change afterwards.
    bool activate(const std::string& path, const char* action) {
        GVariant* reply = call(path.c_str(), "org.gtk.Actions", "Activate", g_variant_new_parsed("(%s, @av [], @a{sv} {})", action), nullptr);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }
    // The visible labels of the tray item's menu (com.canonical.dbusmenu).
    std::vector<std::string> trayMenu(const std::string& path) {
        std::vector<std::string> labels;
        // Asks for the layout from the root, id 0, at full depth (-1) and with no filter on
        // properties. The reply is a revision and then the root node, itself an id, its properties
        // and its children; hence the child indexes 1 and 2 below.
        GVariant* reply = call(path.c_str(), "com.canonical.dbusmenu", "GetLayout", g_variant_new_parsed("(0, -1, @as [])"),
                               "(u(ia{sv}av))");
        if (!reply) return labels;
        GVariant* layout = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            // Children travel as variants, so each is unboxed before its properties can be read.
            // Each of these getters returns a reference of its own to release.
            GVariant* child = g_variant_get_variant(boxed);
            GVariant* props = g_variant_get_child_value(child, 1);
            const gchar* label = nullptr;
            // An item that does not mention visibility is visible: the lookup leaves TRUE in place
            // when the key is absent.
            gboolean visible = TRUE;
            g_variant_lookup(props, "label", "&s", &label);
            g_variant_lookup(props, "visible", "b", &visible);
            if (label && visible) labels.emplace_back(label);
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return labels;
    }
    // The id is the item's number in the menu layout, not a position in the list trayMenu returns.
    // The event's data and timestamp are zero fillers. As with activate, true says no more than
    // that the call was answered.
    bool click(const std::string& path, int id) {
        GVariant* reply = call(path.c_str(), "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }

private:
    GDBusConnection* bus_ = nullptr;
};

// Runs the entries for one drive on a private bus and reads them back through a separate client,
// as the desktop would. The drive is just the facts member, which the test and the entries'
// callbacks share under mutex.
class DesktopEntries : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus.address().empty()) << bus.error();
        ASSERT_TRUE(client.ok());
        entries = StatusEntries::start(bus.address(), StatusEntries::kBusName);
        ASSERT_NE(entries, nullptr);
        StatusEntries::Entry entry;
        entry.domain = "wendra";
        entry.displayName = "Wendra Drive";
        entry.folder = "/home/someone/Wendra Drive";
        // The entries learn of a change by calling this; set() stores new facts without notifying
        // anyone, which is why tests wait with shows().
        entry.facts = [this] {
            std::lock_guard lock(mutex);
            return facts;
        };
        // Writing the flag back into facts closes the loop: the next reading shows the drive
        // paused or resumed. Both directions are counted in pauses.
        entry.setPaused = [this](bool paused) {
            std::lock_guard lock(mutex);
            facts.paused = paused;
            ++pauses;
        };
        entry.problems = [] { return std::vector<std::string>{"/home/someone/Wendra Drive/Studio/a.txt: refused"}; };
        entry.problemsFile = folder.path() + "/problems.txt";
        entry.signInCommand = {"/bin/true"};
        entries->add(std::move(entry));
    }
    // Replaces the facts as a whole, so a field left out, paused included, returns to its default.
    void set(const DriveFacts& f) {
        std::lock_guard lock(mutex);
        facts = f;
    }
    // Waits until the account and the tray item both show the text. The account must match
    // exactly, while the tooltip need only contain it among its other parts. Tests call this
    // before reading menus or icons, so that those belong to the new state.
    bool shows(const std::string& text) {
        return eventually([&] {
            return client.property(account, "org.freedesktop.CloudProviders.Account", "StatusDetails") == text &&
                   client.property(tray, "org.kde.StatusNotifierItem", "ToolTip").find(text) != std::string::npos;
        });
    }
    std::vector<std::string> menuLabels() {
        std::vector<std::string> labels;
        for (const auto& [label, action] : client.menu(account)) labels.push_back(label);
        return labels;
    }

    // The order of these members matters: the bus is started with the folder's path, and the
    // client needs the bus's address.
    wendra::test::TempDir folder{"fp-entries"};
    SessionBus bus{folder.path()};
    BusClient client{bus.address()};
    std::unique_ptr<StatusEntries> entries;
    // Both paths come from the domain, so the name here must equal the entry.domain given in
    // SetUp.
    const std::string account = StatusEntries::accountPath("wendra");
    const std::string tray = StatusEntries::trayPath("wendra");
    std::mutex mutex;
    DriveFacts facts;
    int pauses = 0;
};

// Walks one entry through its states in sequence, each step starting from facts set anew. The tray
// menu differs from the account's in that its first label is the status text itself.
TEST_F(DesktopEntries, TheAccountAndTheTrayItemFollowTheDriveAndTheirMenusAct) {
    ASSERT_TRUE(shows("Up to date"));
    EXPECT_EQ(client.property(account, "org.freedesktop.CloudProviders.Account", "Name"), "Wendra Drive");
    EXPECT_EQ(client.property(account, "org.freedesktop.CloudProviders.Account", "Path"), "/home/someone/Wendra Drive");
    EXPECT_EQ(client.property(tray, "org.kde.StatusNotifierItem", "Title"), "Wendra Drive");
    EXPECT_EQ(client.property(tray, "org.kde.StatusNotifierItem", "Status"), "Passive");
    EXPECT_EQ(menuLabels(), (std::vector<std::string>{"Open folder", "Pause syncing"}));
    EXPECT_EQ(client.trayMenu(tray), (std::vector<std::string>{"Up to date", "Open folder", "Pause syncing"}));

    set({.itemsToSend = 12, .bytesLeft = 40'000'000});
    ASSERT_TRUE(shows("Syncing 12 items (40 MB left)"));
    EXPECT_EQ(client.property(tray, "org.kde.StatusNotifierItem", "IconName"), "emblem-synchronizing-symbolic");

    set({.reachability = host::Reachability::offline, .itemsToSend = 2});
    ASSERT_TRUE(shows("Offline: changes wait on this computer"));

    // Paused from the sidebar's menu; resumed from the tray's.
    set({});
    ASSERT_TRUE(shows("Up to date"));
    ASSERT_TRUE(client.activate(account, "pause"));
    ASSERT_TRUE(shows("Paused"));
    EXPECT_EQ(menuLabels(), (std::vector<std::string>{"Open folder", "Resume syncing"}));
    EXPECT_EQ(client.trayMenu(tray), (std::vector<std::string>{"Paused", "Open folder", "Resume syncing"}));
    // 3 is the id of the entry that pauses or resumes, labelled "Resume syncing" at this point.
    ASSERT_TRUE(client.click(tray, 3));
    ASSERT_TRUE(shows("Up to date"));
    // One call from the sidebar's pause and one from the tray's resume; a click handled twice
    // would raise the count.
    EXPECT_EQ(pauses, 2);

    set({.reachability = host::Reachability::signInNeeded});
    ASSERT_TRUE(shows("Sign-in needed"));
    EXPECT_EQ(menuLabels(), (std::vector<std::string>{"Open folder", "Pause syncing", "Sign in again"}));
    EXPECT_EQ(client.property(tray, "org.kde.StatusNotifierItem", "Status"), "NeedsAttention");

    set({.needAttention = 3});
    ASSERT_TRUE(shows("3 items need attention"));
    EXPECT_EQ(menuLabels(), (std::vector<std::string>{"Open folder", "Pause syncing", "Show problems"}));
    ASSERT_TRUE(client.activate(account, "problems"));
    // The action's reply may come before the file is written, so its appearance is awaited.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(folder.path() + "/problems.txt"); }));

    // Gone with its drive.
    entries->remove("wendra");
    // Read at once and without waiting: both objects must already be off the bus when remove
    // returns.
    EXPECT_EQ(client.property(account, "org.freedesktop.CloudProviders.Account", "Name"), "<none>");
    EXPECT_EQ(client.property(tray, "org.kde.StatusNotifierItem", "Title"), "<none>");
}

}  // namespace
}  // namespace fp::hosttest
