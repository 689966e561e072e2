/*
 * Reads the actions a plug-in declares and writes them out twice: as JSON data for the file
 * manager extension and as a desktop entry for service menus. install() stops at the first write
 * that fails, leaving the files already written in place. removeAllBut() works the other way
 * round: it recovers domain names from the file names, so it depends on the exact names that
 * menuDataPath() and serviceMenuPath() build. Text bound for an Exec line passes through
 * quotedExecArgument() first and desktopValue() second; the other values need only the latter.
 */
#include "platform/host/desktop/DesktopMenus.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/host/base/HostLog.h"
#include "platform/manager/FileOps.h"

namespace fp::host {

extern const char* const kNautilusExtensionSource;

namespace {

// Put in front of the domain by serviceMenuPath() and stripped again by removeAllBut(). Files
// written under a different prefix would no longer be recognised and would stay behind.
constexpr const char* kServiceMenuPrefix = "fileprovider-";

struct MenuAction {
    std::string identifier;
    std::string title;
    nlohmann::json when;
};

// The bytes are taken as unsigned: where char is signed, the bytes of UTF-8 letters are negative
// and would pass for values below 0x20, so every accented title would be refused.
bool hasControlCharacters(const std::string& text) {
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The actions the plug-in declares; none when it has no actions file or it cannot be read.
std::vector<MenuAction> declaredActions(const DomainRecord& domain) {
    std::vector<MenuAction> actions;
    auto text = detail::readSmallFile(actionsFileOf(domain.providerPath), 1 << 20);
    // Two layers are tested: the read may have failed, or succeeded without giving any text. Both
    // mean no actions, and neither is logged.
    if (!text || !*text) return actions;
    // With exceptions off, malformed JSON comes back as a discarded value, which is not an object,
    // so the shape check below covers syntax errors too.
    const auto declared = nlohmann::json::parse(**text, nullptr, false);
    if (!declared.is_object() || !declared.contains("actions") || !declared["actions"].is_array()) {
        hostLog(domain.identifier, "the actions file of the plug-in cannot be read; no menu entries");
        return actions;
    }
    for (const auto& action : declared["actions"]) {
        // A malformed entry is skipped on its own; the entries around it still get their menus.
        if (!action.is_object() || !action.contains("identifier") || !action["identifier"].is_string()) continue;
        // `when` starts as an empty object and is replaced only by another object, so the data
        // file holds an object there for each action.
        MenuAction menu{action["identifier"].get<std::string>(), {}, nlohmann::json::object()};
        menu.title = action.contains("title") && action["title"].is_string() ? action["title"].get<std::string>()
                                                                              : menu.identifier;
        if (menu.identifier.empty() || hasControlCharacters(menu.identifier) || hasControlCharacters(menu.title)) continue;
        if (action.contains("when") && action["when"].is_object()) menu.when = action["when"];
        actions.push_back(std::move(menu));
    }
    return actions;
}

// Builds the whole service menu as text. The keys are positions, not identifiers, because an
// identifier may hold characters that a group name or the semicolon-separated list cannot. Two
// actions give "Actions=action0;action1;" and the groups [Desktop Action action0] and [Desktop
// Action action1].
std::string serviceMenu(const DomainRecord& domain, const std::vector<MenuAction>& actions, const std::string& ctl) {
    std::string keys;
    std::string entries;
    for (size_t i = 0; i < actions.size(); ++i) {
        std::string key = "action";
        key += std::to_string(i);
        keys += key + ";";
        std::string exec = quotedExecArgument(ctl);
        // Each argument is quoted separately, so an identifier with spaces still reaches the
        // program as one argument.
        for (const std::string& argument : {std::string("action"), std::string("--domain"), domain.identifier, actions[i].identifier}) {
            exec += ' ';
            exec += quotedExecArgument(argument);
        }
        // Added outside the quoting: quotedExecArgument() would double the percent sign, and the
        // launcher would then pass a literal %F instead of the selected files.
        exec += " %F";
        entries += "\n[Desktop Action " + key + "]\n";
        entries += "Name=" + desktopValue(actions[i].title) + "\n";
        // The second layer of escaping, undone first by the reader. An identifier a$b is quoted as
        // "a\$b" and stands in the file as "a\\$b"; reversing the two layers would give the
        // launcher a different command.
        entries += "Exec=" + desktopValue(exec) + "\n";
    }
    std::string file = "[Desktop Entry]\nType=Service\nMimeType=all/all;\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\n";
    file += "X-KDE-Protocols=file\n";
    file += "X-KDE-Submenu=" + desktopValue(domain.displayName) + "\n";
    file += "Actions=" + keys + "\n";
    return file + entries;
}

// Creates the parent folders, replaces the file, then sets its mode. The mode comes last because
// it must apply to the file that has just taken the path; if setting it fails, the new contents
// are already in place although an error is returned.
Expected<void> writeFile(const std::string& path, const std::string& contents, mode_t mode) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // The error code is tested rather than the return value, which is also false when the folders
    // already exist.
    if (ec) return fileWriteUnknownError("Cannot create the folder of " + path + ": " + ec.message());
    if (auto written = detail::replaceFileAtomically(path, contents, detail::Durability::forReadersOnly); !written)
        return written;
    if (::chmod(path.c_str(), mode) != 0) return fileWriteUnknownError("Cannot set the mode of " + path);
    return {};
}

}  // namespace

// Inside double quotes four characters need a backslash, while a percent sign is doubled instead.
// For example, 50% $x becomes "50%% \$x", quotes included.
std::string quotedExecArgument(const std::string& argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';  // a literal percent sign, not a field code
    }
    return quoted + "\"";
}

// A space is escaped only in first position, where a reader would otherwise drop it as padding
// after the equals sign; later spaces are kept as they are.
std::string desktopValue(const std::string& text) {
    std::string value;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') value += "\\\\";
        else if (c == '\n') value += "\\n";
        else if (c == '\t') value += "\\t";
        else if (c == '\r') value += "\\r";
        else if (c == ' ' && i == 0) value += "\\s";
        else value += c;
    }
    return value;
}

std::string actionsFileOf(const std::string& providerPath) {
    // Only the last extension is replaced: /p/drive.so gives /p/drive.actions.json, and
    // /p/drive.v2.so gives /p/drive.v2.actions.json.
    return std::filesystem::path(providerPath).replace_extension(".actions.json").string();
}

std::string DesktopMenus::menuDataPath(const std::string& domain) const {
    // The domain goes into the name unchanged, and removeAllBut() gets it back by dropping the
    // last extension, so a domain with dots survives the round trip.
    return options_.dataHome + "/fileprovider/menus/" + domain + ".json";
}

std::string DesktopMenus::serviceMenuPath(const std::string& domain) const {
    return options_.dataHome + "/kio/servicemenus/" + kServiceMenuPrefix + domain + ".desktop";
}

std::string DesktopMenus::extensionPath() const {
    return options_.dataHome + "/nautilus-python/extensions/fileprovider_menus.py";
}

// Can be repeated for the same domain: each file is replaced whole. The extension is shared by the
// domains and rewritten on each call, while the other two files belong to this domain alone.
Expected<void> DesktopMenus::install(const DomainRecord& domain, const std::string& mountpoint) {
    const auto actions = declaredActions(domain);
    nlohmann::json described = {{"domain", domain.identifier},
                                {"mount", mountpoint},
                                {"fileproviderctl", options_.fileproviderctl},
                                {"actions", nlohmann::json::array()}};
    for (const auto& action : actions)
        described["actions"].push_back({{"identifier", action.identifier}, {"title", action.title}, {"when", action.when}});
    if (auto written = writeFile(extensionPath(), kNautilusExtensionSource, 0644); !written) return written;
    if (auto written = writeFile(menuDataPath(domain.identifier), described.dump(2) + "\n", 0644); !written) return written;
    // An earlier install may have left a service menu for actions that are no longer declared. The
    // JSON file is still written in this case, with an empty action list.
    if (actions.empty()) return detail::removeFile(serviceMenuPath(domain.identifier));
    // Service menus in the user's folder are taken only when executable.
    return writeFile(serviceMenuPath(domain.identifier), serviceMenu(domain, actions, options_.fileproviderctl), 0755);
}

// The two folders are scanned separately, so a file left in one without its partner in the other
// is removed as well. A failed removal is logged and the rest goes on.
void DesktopMenus::removeAllBut(const std::set<std::string>& kept) {
    std::error_code ec;
    bool anyLeft = false;
    const std::filesystem::path menus = options_.dataHome + "/fileprovider/menus";
    // A folder that cannot be opened, such as one not created yet, sets `ec` and gives an empty
    // loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(menus, ec)) {
        if (entry.path().extension() != ".json") continue;
        const std::string domain = entry.path().stem().string();
        if (kept.count(domain)) {
            anyLeft = true;
            continue;
        }
        if (auto removed = detail::removeFile(entry.path().string()); !removed)
            hostLog(domain, "cannot remove its menus: " + removed.error().localizedDescription());
    }
    const std::filesystem::path services = options_.dataHome + "/kio/servicemenus";
    for (const auto& entry : std::filesystem::directory_iterator(services, ec)) {
        const auto name = entry.path().filename().string();
        // The folder is shared with the service menus of other programs, so both the prefix and
        // the ending must match before a file is considered.
        if (name.rfind(kServiceMenuPrefix, 0) != 0 || entry.path().extension() != ".desktop") continue;
        // For fileprovider-work.desktop the stem is fileprovider-work, and cutting the prefix
        // leaves the domain work.
        const std::string domain = entry.path().stem().string().substr(std::string(kServiceMenuPrefix).size());
        if (kept.count(domain)) continue;
        if (auto removed = detail::removeFile(entry.path().string()); !removed)
            hostLog(domain, "cannot remove its service menu: " + removed.error().localizedDescription());
    }
    // Only the JSON files count here, since they are what the extension reads. It stays as long as
    // one kept domain has such a file.
    if (anyLeft) return;
    if (auto removed = detail::removeFile(extensionPath()); !removed)
        hostLog("", "cannot remove the file manager extension: " + removed.error().localizedDescription());
}

}  // namespace fp::host
