// UTTypeRegistry: maps file-name extensions to content types and answers conformance, from the
// shared MIME-info database (globs2, subclasses, aliases of each "mime" data directory).
// Immutable once loaded, so any thread may query it; shared() loads once per process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/framework/UTType.h"

namespace fp {

class UTTypeRegistry {
public:
    // Reads the databases in `mimeDirectories`, highest priority first; missing or unreadable
    // files are skipped, so an empty list gives a registry that knows only the built-in rules.
    static UTTypeRegistry load(const std::vector<std::filesystem::path>& mimeDirectories);
    // $XDG_DATA_HOME/mime (default ~/.local/share/mime), then each of $XDG_DATA_DIRS
    // (default /usr/local/share:/usr/share) + "/mime".
    static std::vector<std::filesystem::path> environmentDirectories();
    // The process-wide registry, loaded from environmentDirectories() on first use.
    static const UTTypeRegistry& shared();

    // The highest-weighted type registered for "*.<extension>" (letters compared without case,
    // except for globs the database marks case-sensitive) that conforms to `conformingTo`.
    std::optional<UTType> typeForFilenameExtension(std::string_view extension,
                                                   const UTType& conformingTo = UTType::data()) const;

    // True when `type` is `to`, an alias of it, or reaches it through subclass relations. Every
    // type except the "inode/" ones is a subtype of data; every "text/" type of "text/plain".
    bool conforms(const UTType& type, const UTType& to) const;

private:
    struct Glob {
        std::string type;
        std::string extension;  // as written in the database
        int weight = 50;
        bool caseSensitive = false;
        size_t order = 0;  // directory priority, then position in its file
    };

    std::string canonical(const std::string& type) const;
    std::vector<std::string> parentsOf(const std::string& type) const;

    std::unordered_map<std::string, std::vector<Glob>> globsByLowerExtension_;
    std::unordered_map<std::string, std::vector<std::string>> parents_;
    std::unordered_map<std::string, std::string> aliases_;
};

}  // namespace fp
