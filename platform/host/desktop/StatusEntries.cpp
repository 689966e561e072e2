/*
 * Shows each domain's sync status in two places on the session bus: as an account of a
 * libcloudproviders provider and as a tray item with its own menu. One thread runs a private GLib
 * main context, and GLib objects, D-Bus calls and the entries' callbacks are handled there; add
 * and remove hand their work to it and wait. A timer on that thread asks for each entry's facts,
 * and refresh publishes a status only when it differs from the last one. Clicks from either menu
 * end in activate, which refreshes at once. Other threads read statuses from a copy under a mutex.
 */
#include "platform/host/desktop/StatusEntries.h"

#include <cloudproviders/cloudproviders.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/host/base/HostLog.h"
#include "platform/host/base/Mutex.h"

namespace fp::host {

namespace {

// The longest a change in the facts waits before it is shown, apart from the time the callbacks
// themselves take; activate does not wait for it.
constexpr guint kLookEveryMs = 500;

// GDBus checks incoming calls against these signatures before trayCall sees them, so the formats
// used there to unpack parameters must match the argument types here. A property or method added
// here also needs its branch in trayProperty or trayCall.
const char* kTrayXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
  </interface>
</node>)xml";

// The menu's entries, by their id in the tray's menu and their action's name.
enum MenuId { kStatusLine = 1, kOpen = 2, kPause = 3, kProblems = 4, kSignIn = 5 };

// Gives different domains different path parts: "my-drive" becomes "my_2Ddrive", and since "_"
// itself is spelled "_5F", an escape cannot be confused with plain text. The lone "_" for an empty
// domain cannot come from any other domain, because an escape has two digits after it.
std::string pathPart(const std::string& domain) {
    // Object paths allow [A-Za-z0-9_] only: other bytes are spelled as _XX.
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : domain) {
        // c is an unsigned char, as std::isalnum requires: a negative char from a UTF-8 name would
        // be outside its range.
        if (std::isalnum(c)) out += static_cast<char>(c);
        else out += std::string("_") + hex[c >> 4] + hex[c & 15];
    }
    return out.empty() ? "_" : out;
}

// Paused counts as idle, since the account status has no value of its own for it here; the text
// and icon tell the difference. A kind not named below shows as an error.
CloudProvidersAccountStatus accountStatus(DriveStatus::Kind kind) {
    switch (kind) {
    case DriveStatus::Kind::upToDate:
    case DriveStatus::Kind::paused: return CLOUD_PROVIDERS_ACCOUNT_STATUS_IDLE;
    case DriveStatus::Kind::syncing: return CLOUD_PROVIDERS_ACCOUNT_STATUS_SYNCING;
    default: return CLOUD_PROVIDERS_ACCOUNT_STATUS_ERROR;
    }
}

}  // namespace

// One shown domain. Its address is given to GLib as callback data, so it lives behind a unique_ptr
// and must not be moved or copied while it is exported.
struct EntryState {
    StatusEntries::Entry entry;
    // Lets the C callbacks, which receive only this state, get back to Impl.
    StatusEntries::Impl* owner = nullptr;
    // What was last published; absent until the first refresh, which therefore always publishes.
    std::optional<DriveStatus> status;
    CloudProvidersAccountExporter* account = nullptr;
    // This and the menu are references of our own, given back in removeOnThread.
    GSimpleActionGroup* actions = nullptr;
    GMenu* menu = nullptr;
    guint trayObject = 0;
    // The number of the tray menu's layout, raised by refresh with each published change and
    // returned by GetLayout.
    guint32 revision = 1;
};

// Everything behind StatusEntries. The bus, context and loop are made by start before the thread
// runs and released by the destructor after it has ended; the provider is made and released on the
// thread itself.
struct StatusEntries::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* trayInfo = nullptr;
    CloudProvidersProviderExporter* provider = nullptr;
    std::string busName;
    std::thread thread;
    // Only the main context's thread touches these.
    std::map<std::string, std::unique_ptr<EntryState>> entries;
    GSource* timer = nullptr;

    Mutex mutex;  // a leaf
    // A copy of the published statuses for StatusEntries::shown, so that other threads need not
    // touch the entries.
    std::map<std::string, DriveStatus> shown FP_GUARDED_BY(mutex);

    // Runs `work` on the main context's thread and waits for it.
    void run(std::function<void()> work) {
        // A callback that calls add or remove is already on the context's thread. Waiting there
        // would never end, as the same thread would have to do the work.
        if (g_main_context_is_owner(context)) {
            work();
            return;
        }
        // Lives on the caller's stack, which works because the caller does not leave before done
        // is set.
        struct Call {
            std::function<void()> work;
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        } call{std::move(work), {}, {}, false};
        g_main_context_invoke(
            context,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Call*>(data);
                c->work();
                // The work runs without the lock. Setting done and notifying happen under it, so
                // the caller cannot wake, return and destroy the condition variable while
                // notify_all still uses it.
                std::lock_guard lock(c->m);
                c->done = true;
                c->cv.notify_all();
                return G_SOURCE_REMOVE;
            },
            &call);
        std::unique_lock lock(call.m);
        // The predicate covers both orders: work that finished before this wait began, and a
        // wake-up without a cause.
        call.cv.wait(lock, [&] { return call.done; });
    }

    // Runs on each timer tick. A facts callback must not remove an entry from here: run would do
    // it at once, on this thread, in the middle of this loop.
    void look() {
        for (auto& [domain, e] : entries) refresh(*e);
    }

    // Asks for the facts, turns them into a status and publishes it to the account, the tray and
    // the copy for other threads. Needs the account and menu to exist, so addOnThread calls it
    // last.
    void refresh(EntryState& e) {
        const DriveStatus status = describeDrive(e.entry.facts ? e.entry.facts() : DriveFacts{});
        // Ends most ticks of a quiet drive: nothing is sent on the bus when the status is equal.
        if (e.status && *e.status == status) return;
        // With no earlier status this is true, which gives the still empty menu of a new entry its
        // first items. Afterwards a change of the icon alone leaves the account's menu as it is.
        const bool menuChanged = !e.status || e.status->kind != status.kind || e.status->offersProblems != status.offersProblems ||
                                 e.status->offersSignIn != status.offersSignIn || e.status->text != status.text;
        // Must come before rebuildMenu and trayStatus below, which read e.status and not the local
        // value.
        e.status = status;
        {
            // Held for the copy only, and released before any GLib call.
            MutexLock lock(mutex);
            shown[e.entry.domain] = status;
        }
        GIcon* icon = g_themed_icon_new(status.icon.c_str());
        cloud_providers_account_exporter_set_icon(e.account, icon);
        g_object_unref(icon);
        cloud_providers_account_exporter_set_status(e.account, accountStatus(status.kind));
        cloud_providers_account_exporter_set_status_details(e.account, status.text.c_str());
        if (menuChanged) rebuildMenu(e);
        const std::string path = StatusEntries::trayPath(e.entry.domain);
        // These signals carry no value: a tray that hears them reads the properties again through
        // trayProperty, which already answers from the new status. NewStatus below does carry its
        // value.
        for (const char* signal : {"NewIcon", "NewToolTip"})
            g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "org.kde.StatusNotifierItem", signal, nullptr, nullptr);
        g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "org.kde.StatusNotifierItem", "NewStatus",
                                      g_variant_new("(s)", trayStatus(e)), nullptr);
        // Raised before the signal, so that a GetLayout sent in answer returns the number
        // announced. The first refresh goes from 1 to 2 and sends (2, 0), where 0 is the menu's
        // root and so means the whole menu.
        ++e.revision;
        g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "com.canonical.dbusmenu", "LayoutUpdated",
                                      g_variant_new("(ui)", e.revision, 0), nullptr);
    }

    // The StatusNotifierItem words: "Passive" lets a tray hide an item that has nothing to tell,
    // and "NeedsAttention" makes it stand out. Syncing and paused stay visible without an alarm,
    // and a kind not named here asks for attention.
    static const char* trayStatus(const EntryState& e) {
        if (!e.status) return "Active";
        switch (e.status->kind) {
        case DriveStatus::Kind::upToDate: return "Passive";
        case DriveStatus::Kind::syncing:
        case DriveStatus::Kind::paused: return "Active";
        default: return "NeedsAttention";
        }
    }

    void rebuildMenu(EntryState& e) {
        // Emptied and filled in place, because the account exporter was given this very GMenu
        // object.
        g_menu_remove_all(e.menu);
        g_menu_append(e.menu, "Open folder", "cloudprovider.open");
        const bool paused = e.status && e.status->kind == DriveStatus::Kind::paused;
        // What follows "cloudprovider." must be an action's name from addOnThread. "pause" and
        // "resume" are two names there for the one id kPause.
        g_menu_append(e.menu, paused ? "Resume syncing" : "Pause syncing", paused ? "cloudprovider.resume" : "cloudprovider.pause");
        if (e.status && e.status->offersProblems) g_menu_append(e.menu, "Show problems", "cloudprovider.problems");
        if (e.status && e.status->offersSignIn && !e.entry.signInCommand.empty())
            g_menu_append(e.menu, "Sign in again", "cloudprovider.signin");
    }

    // Carries out a click from the account's menu or the tray's. The id may be one whose item is
    // hidden at the moment, so a case checks what it needs itself. The status line and unknown ids
    // do nothing but refresh.
    void activate(EntryState& e, int id) {
        const Entry& entry = e.entry;
        switch (id) {
        case kOpen: openFolder(entry.folder); break;
        case kPause: {
            // The direction comes from the last published status, not from the name of the action:
            // when that status is paused, setPaused(false) is called, otherwise setPaused(true).
            const bool paused = e.status && e.status->kind == DriveStatus::Kind::paused;
            if (entry.setPaused) entry.setPaused(!paused);
            break;
        }
        case kProblems: showProblems(entry); break;
        case kSignIn: {
            if (entry.signInCommand.empty()) break;
            // Each word of the command is passed as an argument of its own, without a shell, so
            // spaces and quotes in it need no escaping. The pointers refer to the entry's strings,
            // which outlive the call.
            std::vector<const gchar*> argv = {"x-terminal-emulator", "-e"};
            for (const auto& a : entry.signInCommand) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            GError* error = nullptr;
            // Success says that the terminal was started, not that the sign-in worked; a later
            // status shows that.
            if (!g_spawn_async(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                               &error)) {
                hostLog(entry.domain, std::string("cannot open a terminal to sign in again: ") + (error ? error->message : "?"));
                if (error) g_error_free(error);
            }
            break;
        }
        default: break;
        }
        // Shows the effect of the click now instead of at the next tick, and turns "Pause syncing"
        // into "Resume syncing" if the facts already say so.
        refresh(e);
    }

    // Writes the list as it is at the time of the click, then opens it with the desktop's program
    // for text. The file is replaced on each call, and if it cannot be written nothing is opened,
    // so an old list is not shown as the current one.
    static void showProblems(const Entry& entry) {
        std::string text = entry.displayName + ": items that need attention\n\n";
        const auto lines = entry.problems ? entry.problems() : std::vector<std::string>{};
        for (const auto& line : lines) text += line + "\n";
        if (lines.empty()) text += "Nothing needs attention now.\n";
        GError* error = nullptr;
        // g_file_set_contents writes a temporary file and renames it, so an editor that has the
        // file open does not meet half a list.
        if (!g_file_set_contents(entry.problemsFile.c_str(), text.c_str(), static_cast<gssize>(text.size()), &error)) {
            hostLog(entry.domain, std::string("cannot write the list of problems: ") + (error ? error->message : "?"));
            if (error) g_error_free(error);
            return;
        }
        openFolder(entry.problemsFile);
    }

    // Opens a folder or, for showProblems, a file with the desktop's default program, and falls
    // back to xdg-open when that fails.
    static void openFolder(const std::string& folder) {
        GError* error = nullptr;
        gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
        // A path that is not absolute gives no URI. error is then still null, hence the test
        // before it is freed, and xdg-open gets the path as it stands.
        if (!uri || !g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
            if (error) g_error_free(error);
            const gchar* argv[] = {"xdg-open", folder.c_str(), nullptr};
            g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
        }
        g_free(uri);
    }

    // Builds the state, exports it and then publishes its first status. A domain should be removed
    // before it is added again, since there is one state for each domain and the exported objects
    // point to it.
    void addOnThread(Entry entry) {
        auto e = std::make_unique<EntryState>();
        e->entry = std::move(entry);
        e->owner = this;
        const std::string part = pathPart(e->entry.domain);
        e->account = cloud_providers_account_exporter_new(provider, part.c_str());
        cloud_providers_account_exporter_set_name(e->account, e->entry.displayName.c_str());
        cloud_providers_account_exporter_set_path(e->account, e->entry.folder.c_str());
        e->menu = g_menu_new();
        e->actions = g_simple_action_group_new();
        // Stays valid after the unique_ptr moves into the map: the pointer moves, the state does
        // not.
        EntryState* raw = e.get();
        const std::pair<const char*, int> actions[] = {{"open", kOpen}, {"pause", kPause}, {"resume", kPause},
                                                       {"problems", kProblems}, {"signin", kSignIn}};
        for (const auto& [name, id] : actions) {
            GSimpleAction* action = g_simple_action_new(name, nullptr);
            // The id travels with the action, so one handler serves them all and passes it on to
            // activate.
            g_object_set_data(G_OBJECT(action), "menu-id", GINT_TO_POINTER(id));
            g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer data) {
                                 auto* state = static_cast<EntryState*>(data);
                                 state->owner->activate(*state, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(a), "menu-id")));
                             }),
                             raw);
            g_action_map_add_action(G_ACTION_MAP(e->actions), G_ACTION(action));
            // The group has taken its own reference.
            g_object_unref(action);
        }
        cloud_providers_account_exporter_set_menu_model(e->account, G_MENU_MODEL(e->menu));
        cloud_providers_account_exporter_set_action_group(e->account, G_ACTION_GROUP(e->actions));
        registerTray(*e);
        entries[e->entry.domain] = std::move(e);
        // Comes last because it uses the account, the menu and the tray's path. Until then the
        // account has no status and the menu no items.
        refresh(*raw);
    }

    // Takes back what addOnThread made; an unknown domain is ignored.
    void removeOnThread(const std::string& domain) {
        auto it = entries.find(domain);
        if (it == entries.end()) return;
        EntryState& e = *it->second;
        if (e.trayObject) g_dbus_connection_unregister_object(bus, e.trayObject);
        // The provider holds the account's only reference, and drops it here.
        cloud_providers_provider_exporter_remove_account(provider, e.account);
        g_object_unref(e.menu);
        g_object_unref(e.actions);
        entries.erase(it);
        MutexLock lock(mutex);
        shown.erase(domain);
    }

    // GDBus delivers calls for an object to the context that was the thread's default when it was
    // registered. Registering on the context's thread is what lets trayCall and trayProperty use
    // the entry without a lock.
    void registerTray(EntryState& e) {
        static const GDBusInterfaceVTable tray = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method, GVariant* params,
                GDBusMethodInvocation* invocation, gpointer data) {
                static_cast<EntryState*>(data)->owner->trayCall(*static_cast<EntryState*>(data), interface, method, params,
                                                                invocation);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name, GError**,
                gpointer data) -> GVariant* {
                return static_cast<EntryState*>(data)->owner->trayProperty(*static_cast<EntryState*>(data), interface, name);
            },
            nullptr,
            {}};
        const std::string path = StatusEntries::trayPath(e.entry.domain);
        // One object holds both interfaces: the tray reads the menu where it reads the item.
        for (int i = 0; trayInfo->interfaces[i]; ++i) {
            GError* error = nullptr;
            const guint id = g_dbus_connection_register_object(bus, path.c_str(), trayInfo->interfaces[i], &tray, &e, nullptr, &error);
            // An id of 0 means that it was not registered. This is logged and the rest of the
            // entry goes on, so the account can be shown even where the tray item cannot.
            if (!id) {
                hostLog(e.entry.domain, std::string("cannot show the tray item: ") + (error ? error->message : "?"));
                if (error) g_error_free(error);
            } else if (i == 0) {
                e.trayObject = id;
            }
        }
        // The tray's watcher, when one runs, is told where the item is.
        g_dbus_connection_call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                               "RegisterStatusNotifierItem", g_variant_new("(s)", path.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr, nullptr);
    }

    // The returned values are floating and GDBus takes them over, so they are not released here.
    GVariant* trayProperty(EntryState& e, const char* interface, const char* name) {
        const std::string n = name;
        const std::string text = e.status ? e.status->text : "";
        // The interface is looked at first because both have a "Status": for the menu it is the
        // fixed "normal", for the item it follows the drive.
        if (std::string(interface) == "com.canonical.dbusmenu") {
            if (n == "Version") return g_variant_new_uint32(3);
            if (n == "TextDirection") return g_variant_new_string("ltr");
            if (n == "Status") return g_variant_new_string("normal");
            if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
            return nullptr;
        }
        if (n == "Category") return g_variant_new_string("ApplicationStatus");
        if (n == "Id") return g_variant_new_string(("fileprovider-" + e.entry.domain).c_str());
        if (n == "Title") return g_variant_new_string(e.entry.displayName.c_str());
        if (n == "Status") return g_variant_new_string(trayStatus(e));
        if (n == "IconName") return g_variant_new_string(e.status ? e.status->icon.c_str() : "folder-remote");
        // FALSE tells the tray that a click has an effect of its own; it arrives as Activate and
        // opens the folder.
        if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (n == "Menu") return g_variant_new_object_path(StatusEntries::trayPath(e.entry.domain).c_str());
        if (n == "ToolTip") {
            // Left empty, since the icon is given by name; g_variant_new consumes the builder.
            GVariantBuilder pixmaps;
            g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
            return g_variant_new("(sa(iiay)ss)", e.status ? e.status->icon.c_str() : "", &pixmaps, e.entry.displayName.c_str(),
                                 text.c_str());
        }
        return nullptr;
    }

    // The tray's menu: a line with the status, then the same entries as the account's menu.
    struct MenuItem {
        int id;
        std::string label;
        bool enabled;
        bool visible;
    };
    // Lists the same ids in the same order every time and marks an item that does not apply as
    // invisible, where rebuildMenu leaves it out. A drive without problems still has id 4 here,
    // with visible false.
    std::vector<MenuItem> trayMenu(const EntryState& e) {
        const bool paused = e.status && e.status->kind == DriveStatus::Kind::paused;
        // Disabled because it is only text to read; a click on it would find no case in activate.
        return {{kStatusLine, e.status ? e.status->text : "", false, true},
                {kOpen, "Open folder", true, true},
                {kPause, paused ? "Resume syncing" : "Pause syncing", true, true},
                {kProblems, "Show problems", true, e.status && e.status->offersProblems},
                {kSignIn, "Sign in again", true, e.status && e.status->offersSignIn && !e.entry.signInCommand.empty()}};
    }
    // Returns a floating value, which the caller must hand to a call that consumes it, as "@a{sv}"
    // does, or sink and release itself.
    static GVariant* menuProperties(const MenuItem& item) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.label.c_str()));
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
        g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(item.visible));
        return g_variant_builder_end(&props);
    }

    // Answers every call exactly once, because returning a value or an error uses up the
    // invocation. Menu methods read a list made from the current status, so they agree with the
    // last LayoutUpdated.
    void trayCall(EntryState& e, const char* interface, const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
        const std::string m = method;
        if (std::string(interface) == "org.kde.StatusNotifierItem") {
            // The click's position is not used. The other methods of the item are answered and
            // have no effect.
            if (m == "Activate") activate(e, kOpen);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        const auto items = trayMenu(e);
        // Answers with the whole menu, whatever part was asked for: a root with id 0 and its items
        // one level below, each without children of its own.
        if (m == "GetLayout") {
            GVariantBuilder children;
            g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
            for (const auto& item : items) {
                GVariantBuilder none;
                g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
                // Children are of type "av", so each item is wrapped in a variant. The empty
                // builder stands for the item's own list of children.
                g_variant_builder_add(&children, "v", g_variant_new("(i@a{sv}av)", item.id, menuProperties(item), &none));
            }
            GVariantBuilder rootProps;
            g_variant_builder_init(&rootProps, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&rootProps, "{sv}", "children-display", g_variant_new_string("submenu"));
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(u(ia{sv}av))", e.revision, 0, &rootProps, &children));
        } else if (m == "GetGroupProperties") {
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            // Gives the properties of every item without looking at the ids or names in the
            // request.
            for (const auto& item : items) g_variant_builder_add(&out, "(i@a{sv})", item.id, menuProperties(item));
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
        } else if (m == "GetProperty") {
            gint32 id = 0;
            const gchar* name = nullptr;
            g_variant_get(params, "(i&s)", &id, &name);
            for (const auto& item : items)
                if (item.id == id) {
                    GVariant* props = menuProperties(item);
                    // The value found holds its own reference, so the properties can be released
                    // on the next line. They are floating, hence the sink before the unref.
                    GVariant* value = g_variant_lookup_value(props, name, nullptr);
                    g_variant_unref(g_variant_ref_sink(props));
                    if (value) {
                        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
                        g_variant_unref(value);
                        return;
                    }
                }
            // Reached when no item has the id or the item lacks the property: id 9, for example,
            // or "icon-name" of id 2.
            g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error", "no such property");
        } else if (m == "Event") {
            gint32 id = 0;
            const gchar* event = nullptr;
            g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
            // Answered before the click is carried out, so the tray does not wait while a file is
            // written or a program started. Events other than "clicked", such as hovering, end
            // here.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (std::string(event) == "clicked") activate(e, id);
        } else if (m == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(params, "(a(isvu))", &events);
            gint32 id = 0;
            const gchar* event = nullptr;
            // Clicks are collected first and carried out in their order once the list is freed and
            // the call answered.
            std::vector<int> clicked;
            while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr))
                if (std::string(event) == "clicked") clicked.push_back(id);
            g_variant_iter_free(events);
            // A null for "ai" makes an empty array: no id is reported as wrong.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", nullptr));
            for (int c : clicked) activate(e, c);
        } else if (m == "AboutToShow") {
            // FALSE because nothing is built when a menu opens: refresh has already announced each
            // change with LayoutUpdated.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (m == "AboutToShowGroup") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }
};

// This path and the tray's end in the same part, the one addOnThread gives the account exporter:
// "my-drive" has its tray item at /StatusNotifierItem/my_2Ddrive.
std::string StatusEntries::accountPath(const std::string& domain) { return std::string(kObjectPath) + "/" + pathPart(domain); }
std::string StatusEntries::trayPath(const std::string& domain) { return "/StatusNotifierItem/" + pathPart(domain); }

// Connects, takes the bus name and starts the thread, in that order, so that a failure of either
// bus step is logged and returns null with no thread to stop. It blocks the caller until the
// provider exists.
std::unique_ptr<StatusEntries> StatusEntries::start(const std::string& address, const std::string& busName) {
    auto impl = std::make_unique<Impl>();
    impl->busName = busName;
    GError* error = nullptr;
    impl->bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!impl->bus) {
        hostLog("", std::string("no status entry in the desktop: cannot reach the session bus: ") + (error ? error->message : "?"));
        if (error) g_error_free(error);
        return nullptr;
    }
    // Losing the session bus must not end the whole process.
    g_dbus_connection_set_exit_on_close(impl->bus, FALSE);
    GVariant* owned = g_dbus_connection_call_sync(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "RequestName", g_variant_new("(su)", busName.c_str(), 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    guint32 reply = 0;
    if (owned) {
        g_variant_get(owned, "(u)", &reply);
        g_variant_unref(owned);
    }
    // 1 means that the name is now ours and 4 that it already was. A call that failed leaves 0, so
    // this one test covers it too; error is set only in that case, not when another program owns
    // the name.
    if (reply != 1 && reply != 4) {
        hostLog("", "no status entry in the desktop: the bus name " + busName + " is taken" +
                        (error ? std::string(": ") + error->message : std::string()));
        if (error) g_error_free(error);
        g_object_unref(impl->bus);
        return nullptr;
    }
    impl->trayInfo = g_dbus_node_info_new_for_xml(kTrayXml, nullptr);
    // A context of its own, run by the thread below, keeps this independent of whether the program
    // has a GLib main loop.
    impl->context = g_main_context_new();
    impl->loop = g_main_loop_new(impl->context, FALSE);
    Impl* raw = impl.get();
    std::atomic<bool> ready{false};
    impl->thread = std::thread([raw, &ready] {
        // Comes first on the thread: GLib ties the exports made later to the thread's default
        // context. It also makes this thread the context's owner, which is what run tests.
        g_main_context_push_thread_default(raw->context);
        // Made on this thread, so that its exports belong to this context.
        raw->provider = cloud_providers_provider_exporter_new(raw->bus, raw->busName.c_str(), kObjectPath);
        cloud_providers_provider_exporter_set_name(raw->provider, "File Provider");
        raw->timer = g_timeout_source_new(kLookEveryMs);
        g_source_set_callback(
            raw->timer, [](gpointer data) -> gboolean {
                static_cast<Impl*>(data)->look();
                return G_SOURCE_CONTINUE;
            },
            raw, nullptr);
        g_source_attach(raw->timer, raw->context);
        // Tells start that the provider is set. Work handed over before the loop below runs is
        // queued in the context and done once it does.
        ready = true;
        g_main_loop_run(raw->loop);
        while (!raw->entries.empty()) raw->removeOnThread(raw->entries.begin()->first);
        // Destroying takes the timer out of the context; the unref gives back the reference from
        // its creation.
        g_source_destroy(raw->timer);
        g_source_unref(raw->timer);
        // Released after the entries, because removing an account needs the provider.
        g_object_unref(raw->provider);
        // Sends what is still queued, such as the removals, before the destructor closes the
        // connection.
        g_dbus_connection_flush_sync(raw->bus, nullptr, nullptr);
        g_main_context_pop_thread_default(raw->context);
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::unique_ptr<StatusEntries>(new StatusEntries(std::move(impl)));
}

StatusEntries::StatusEntries(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Must not run on the context's thread, which it joins. The thread takes the entries and the
// provider off the bus after the loop ends, so the connection, loop and context are released only
// once it is gone.
StatusEntries::~StatusEntries() {
    g_main_loop_quit(impl_->loop);
    impl_->thread.join();
    g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
    g_object_unref(impl_->bus);
    g_dbus_node_info_unref(impl_->trayInfo);
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

// Returns when the entry is exported and its first status is published, so shown finds the domain
// right away. The reference to the parameter holds because run waits.
void StatusEntries::add(Entry entry) {
    impl_->run([this, &entry] { impl_->addOnThread(std::move(entry)); });
}

// When this returns, the timer no longer asks for the domain's facts and shown gives nothing for
// it.
void StatusEntries::remove(const std::string& domain) {
    impl_->run([this, &domain] { impl_->removeOnThread(domain); });
}

// Can be called from any thread and does not wait for the context's thread. It gives a copy of
// what was last published, or nothing for a domain that is not there.
std::optional<DriveStatus> StatusEntries::shown(const std::string& domain) {
    MutexLock lock(impl_->mutex);
    auto it = impl_->shown.find(domain);
    if (it == impl_->shown.end()) return std::nullopt;
    return it->second;
}

}  // namespace fp::host
