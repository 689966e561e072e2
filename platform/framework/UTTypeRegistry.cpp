/*
 * Builds lookup tables from the MIME database directories and answers extension and subtype
 * queries from them. load reads the globs, subclasses and aliases of each directory in priority
 * order, then sorts the globs of each extension so that a lookup can take the first one that fits.
 * Aliases are resolved when a query runs, not while loading, so the order in which files name a
 * type does not matter. The UTType helpers at the end forward to the shared registry.
 */
#include "platform/framework/UTTypeRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace fp {
namespace {

constexpr std::string_view kData = "application/octet-stream";
constexpr std::string_view kText = "text/plain";

// Folds only ASCII letters, so the result does not depend on the process locale; other bytes, such
// as those of UTF-8 sequences, pass unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return out;
}

// "50:text/x-c:*.c" gives three parts. Empty parts in the middle are kept, but a trailing
// separator adds none, and an empty line gives an empty list.
std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

// "*.ext" with no further wildcard; the extension may itself contain dots ("*.tar.gz").
std::optional<std::string> simpleExtension(const std::string& glob) {
    // "*.tar.gz" yields "tar.gz", while a bare "*." is too short and a literal name such as
    // "makefile" lacks the prefix.
    if (glob.size() < 3 || glob.compare(0, 2, "*.") != 0) return std::nullopt;
    std::string extension = glob.substr(2);
    if (extension.find_first_of("*?[") != std::string::npos) return std::nullopt;
    return extension;
}

// Absolute entries of a colon-separated XDG list; relative ones are invalid and ignored.
void appendDirectories(const char* list, std::vector<std::filesystem::path>& out) {
    for (const std::string& entry : split(list, ':')) {
        if (!entry.empty() && entry.front() == '/') out.push_back(std::filesystem::path(entry) / "mime");
    }
}

}  // namespace

std::vector<std::filesystem::path> UTTypeRegistry::environmentDirectories() {
    std::vector<std::filesystem::path> dirs;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // An empty or relative XDG_DATA_HOME counts as unset and falls back to HOME; if that is not
    // absolute either, no user directory is added.
    if (dataHome && dataHome[0] == '/') {
        dirs.push_back(std::filesystem::path(dataHome) / "mime");
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        dirs.push_back(std::filesystem::path(home) / ".local/share/mime");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    appendDirectories(dataDirs && dataDirs[0] ? dataDirs : "/usr/local/share:/usr/share", dirs);
    return dirs;
}

UTTypeRegistry UTTypeRegistry::load(const std::vector<std::filesystem::path>& mimeDirectories) {
    UTTypeRegistry registry;
    // Types whose globs a higher-priority directory replaced ("__NOGLOBS__").
    std::set<std::string> globsReplaced;
    // Runs on across directories, so an earlier directory's glob always has the smaller number.
    size_t order = 0;
    for (const auto& dir : mimeDirectories) {
        std::set<std::string> replacedHere;
        std::ifstream globs(dir / "globs2");
        for (std::string line; std::getline(globs, line);) {
            if (line.empty() || line.front() == '#') continue;
            // weight:type:glob[:flags[:...]]
            std::vector<std::string> fields = split(line, ':');
            if (fields.size() < 3) continue;
            const std::string& type = fields[1];
            if (fields[2] == "__NOGLOBS__") {
                // Held apart until this file is read: the marker hides the type's globs in later
                // directories, not those beside it in the same file.
                replacedHere.insert(type);
                continue;
            }
            if (globsReplaced.count(type)) continue;
            auto extension = simpleExtension(fields[2]);
            if (!extension) continue;
            Glob glob;
            glob.type = type;
            glob.extension = *extension;
            glob.order = order++;
            char* end = nullptr;
            long weight = std::strtol(fields[0].c_str(), &end, 10);
            // The whole field must be a number; "50x" or an empty weight drops the line.
            if (end == fields[0].c_str() || *end != '\0') continue;
            glob.weight = int(std::clamp(weight, 0L, 100L));
            if (fields.size() > 3) {
                for (const std::string& flag : split(fields[3], ','))
                    if (flag == "cs") glob.caseSensitive = true;
            }
            // The key is lowercased but the glob keeps its own spelling, which case-sensitive
            // matching needs later.
            registry.globsByLowerExtension_[lower(glob.extension)].push_back(std::move(glob));
        }
        globsReplaced.insert(replacedHere.begin(), replacedHere.end());

        std::ifstream subclasses(dir / "subclasses");
        for (std::string line; std::getline(subclasses, line);) {
            std::istringstream in(line);
            std::string child, parent;
            if (line.empty() || line.front() == '#' || !(in >> child >> parent)) continue;
            // Parents from all directories add up, without duplicates, unlike aliases, where the
            // first entry stays.
            auto& parents = registry.parents_[child];
            if (std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(parent);
        }

        std::ifstream aliases(dir / "aliases");
        for (std::string line; std::getline(aliases, line);) {
            std::istringstream in(line);
            std::string alias, type;
            if (line.empty() || line.front() == '#' || !(in >> alias >> type)) continue;
            registry.aliases_.try_emplace(alias, type);  // the higher-priority directory wins
        }
    }
    for (auto& [extension, globs] : registry.globsByLowerExtension_) {
        // Higher weight comes first, then case-sensitive globs, then load order. With "*.C" marked
        // cs and a plain "*.c", both of weight 50, "C" finds the first, while "c" skips it and
        // takes the second.
        std::stable_sort(globs.begin(), globs.end(), [](const Glob& a, const Glob& b) {
            if (a.weight != b.weight) return a.weight > b.weight;
            if (a.caseSensitive != b.caseSensitive) return a.caseSensitive;
            return a.order < b.order;
        });
    }
    return registry;
}

const UTTypeRegistry& UTTypeRegistry::shared() {
    // Initialisation of a local static is thread-safe, so concurrent first callers wait for one
    // load.
    static const UTTypeRegistry registry = load(environmentDirectories());
    return registry;
}

std::optional<UTType> UTTypeRegistry::typeForFilenameExtension(std::string_view extension,
                                                               const UTType& conformingTo) const {
    if (extension.empty()) return std::nullopt;
    auto it = globsByLowerExtension_.find(lower(extension));
    if (it == globsByLowerExtension_.end()) return std::nullopt;
    for (const Glob& glob : it->second) {
        // The table was searched by lowercase key, so a case-sensitive glob still has to match the
        // caller's exact spelling.
        if (glob.caseSensitive && glob.extension != extension) continue;
        UTType type(canonical(glob.type));
        // A type that does not conform is passed over, and a lower-ranked glob may still answer.
        if (conforms(type, conformingTo)) return type;
    }
    return std::nullopt;
}

// Follows a single alias step; a name without an alias is returned as it is.
std::string UTTypeRegistry::canonical(const std::string& type) const {
    auto it = aliases_.find(type);
    return it == aliases_.end() ? type : it->second;
}

// Adds the implied parents to the listed ones: "text/x-c" also gets text/plain and plain data,
// whereas an "inode/" type gets neither. The two base types are not made their own parents.
std::vector<std::string> UTTypeRegistry::parentsOf(const std::string& type) const {
    std::vector<std::string> parents;
    if (auto it = parents_.find(type); it != parents_.end()) {
        for (const std::string& parent : it->second) parents.push_back(canonical(parent));
    }
    if (type.rfind("text/", 0) == 0 && type != kText) parents.emplace_back(kText);
    if (type.rfind("inode/", 0) != 0 && type != kData) parents.emplace_back(kData);
    return parents;
}

bool UTTypeRegistry::conforms(const UTType& type, const UTType& to) const {
    const std::string target = canonical(to.identifier());
    // Walks up the parent graph from the type, comparing canonical names on both sides so that an
    // alias equals its target.
    std::vector<std::string> pending{canonical(type.identifier())};
    std::set<std::string> seen;
    while (!pending.empty()) {
        std::string current = std::move(pending.back());
        pending.pop_back();
        if (current == target) return true;
        // Skips types already expanded; this ends the walk even if the database contains a cycle,
        // and avoids repeating shared ancestors.
        if (!seen.insert(current).second) continue;
        for (std::string& parent : parentsOf(current)) pending.push_back(std::move(parent));
    }
    return false;
}

std::optional<UTType> UTType::fromFilenameExtension(std::string_view extension, const UTType& conformingTo) {
    return UTTypeRegistry::shared().typeForFilenameExtension(extension, conformingTo);
}

bool UTType::conforms(const UTType& other) const { return UTTypeRegistry::shared().conforms(*this, other); }

}  // namespace fp
