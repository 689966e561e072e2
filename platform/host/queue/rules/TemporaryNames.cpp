/*
 * Judges by name alone whether a file looks temporary: first by marker characters and a suffix,
 * then by its last extension, whatever its case.
 */
#include "platform/host/queue/rules/TemporaryNames.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace fp::host {

bool looksTemporary(std::string_view name) {
    if (name.empty()) return false;
    if (name.front() == '.' || name.front() == '~' || name.back() == '~') return true;
    // The size check keeps a lone "#" from counting as both ends.
    if (name.size() > 1 && name.front() == '#' && name.back() == '#') return true;
    // A database's rollback journal lives for one transaction.
    if (name.ends_with("-journal")) return true;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    // "a.tar.PART" gives "part" and matches; "a.part.zip" gives "zip" and does not.
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::array<std::string_view, 9> kTemporary = {"tmp", "temp", "swp", "swx", "part", "partial",
                                                                   "crdownload", "download", "bak"};
    return std::find(kTemporary.begin(), kTemporary.end(), ext) != kTemporary.end();
}

}  // namespace fp::host
