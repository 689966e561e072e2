/*
 * Keeps the host's settings in one JSON file and each domain's pause as a marker file. Reading is
 * strict, as one bad value refuses the whole settings file, while writing starts from the old
 * object and changes only the keys known here. A setting that is absent stays absent in
 * HostSettings, and the default is filled in only when cacheLimit or readers is called.
 * parseByteSize turns a size typed as text into bytes.
 */
#include "platform/manager/HostSettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/manager/FileOps.h"
#include "platform/manager/ManagerErrors.h"

namespace fp {

namespace {

// Bounds both the strict read and the read that precedes a write.
constexpr size_t kMaxSettingsBytes = 64 * 1024;

std::string settingsPath(const Locations& locations) { return locations.stateRoot + "/fileproviderd.json"; }

}  // namespace

// Only ENOENT means not paused. lstat looks at the entry itself, so even a dangling symbolic link
// named "paused" counts as a pause, and so does an error such as EACCES.
bool syncPaused(const Locations& locations, const std::string& domain) {
    struct stat st {};
    return ::lstat((locations.dataFolder(domain) + "/paused").c_str(), &st) == 0 || errno != ENOENT;
}

// The existence of the file is the setting; syncPaused never reads its contents.
Expected<void> setSyncPaused(const Locations& locations, const std::string& domain, bool paused) {
    const std::string path = locations.dataFolder(domain) + "/paused";
    if (!paused) {
        // A file that is already gone is a success, so resuming twice does no harm.
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
        return fileWriteUnknownError("Cannot resume syncing: " + path + ": " + std::strerror(errno));
    }
    if (auto made = detail::ensurePrivateDirectory(locations.domainFolder(domain)); !made) return made;
    if (auto made = detail::ensurePrivateDirectory(locations.dataFolder(domain)); !made) return made;
    return detail::replaceFileAtomically(path, "paused\n", detail::Durability::flushed);
}

// Keys that are missing leave their fields empty and unknown keys are ignored. An error returns no
// settings at all, so a caller cannot end up with half of them.
Expected<HostSettings> readHostSettings(const Locations& locations) {
    const std::string path = settingsPath(locations);
    auto text = detail::readSmallFile(path, kMaxSettingsBytes);
    if (!text) return std::move(text).takeError();
    HostSettings settings;
    if (!text->has_value()) return settings;
    const auto j = nlohmann::json::parse(**text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return corruptFileError(path, "not a JSON object");
    if (j.contains("cacheLimitBytes")) {
        const auto& limit = j["cacheLimitBytes"];
        // The type is tested first because get would throw on a string. Fractions and forms such
        // as 4e9 are floats and are refused; an integer above INT64_MAX turns negative in the
        // conversion and fails the second test.
        if (!limit.is_number_integer() || limit.get<int64_t>() <= 0)
            return corruptFileError(path, "\"cacheLimitBytes\" is not a positive number of bytes");
        settings.cacheLimitBytes = limit.get<int64_t>();
    }
    if (j.contains("firstAnswerSeconds")) {
        const auto& wait = j["firstAnswerSeconds"];
        // Accepts 1 and 3600 themselves and refuses 0 and 3601.
        if (!wait.is_number_integer() || wait.get<int64_t>() <= 0 || wait.get<int64_t>() > 3600)
            return corruptFileError(path, "\"firstAnswerSeconds\" is not a number of seconds from 1 to 3600");
        settings.firstAnswerSeconds = wait.get<int64_t>();
    }
    if (j.contains("backgroundReaders")) {
        const auto& readers = j["backgroundReaders"];
        std::vector<std::string> names;
        const auto bad = [&] { return corruptFileError(path, "\"backgroundReaders\" is not a list of program names"); };
        // An empty list is valid and differs from a missing key: it means no background readers,
        // where a missing key means the default ones.
        if (!readers.is_array() || readers.size() > 1000) return bad();
        for (const auto& name : readers) {
            // Each name must have 1 to 255 bytes; one bad name refuses the whole file.
            if (!name.is_string() || name.get<std::string>().empty() || name.get<std::string>().size() > 255) return bad();
            names.push_back(name.get<std::string>());
        }
        settings.backgroundReaders = std::move(names);
    }
    return settings;
}

// Returns a copy, so the caller's list does not change with the settings. A stored empty list is
// returned as empty and not replaced by the default.
std::vector<std::string> HostSettings::readers() const {
    return backgroundReaders ? *backgroundReaders : defaultBackgroundReaders();
}

// Built once on the first call, which the language makes thread-safe, so the reference stays valid
// until the program exits.
const std::vector<std::string>& defaultBackgroundReaders() {
    static const std::vector<std::string> readers = {
        // The thumbnailers GNOME's thumbnail factory runs (as the document viewers, video
        // players and office suites install them), and other desktops' thumbnail services.
        "gdk-pixbuf-thumbnailer", "evince-thumbnailer", "papers-thumbnailer", "atril-thumbnailer",
        "xreader-thumbnailer", "totem-video-thumbnailer", "ffmpegthumbnailer", "gnome-epub-thumbnailer",
        "gnome-mobi-thumbnailer", "gsf-office-thumbnailer", "gnome-thumbnail-font", "glycin-thumbnailer",
        "tumblerd",
        // GNOME's indexer: the crawler and the extractor that reads every file it finds.
        "tracker-miner-fs-3", "tracker-extract-3", "tracker-extract", "localsearch-3", "localsearch-extractor-3",
        // Plasma's indexer, the file manager's thumbnail worker (its other workers copy files)
        // and its main thread, which reads the start of files to tell their types (its copies
        // run in worker threads of their own, or in worker processes).
        "baloo_file", "baloo_file_extractor", "kioslave5 thumbnail", "kioworker thumbnail", "dolphin/dolphin",
    };
    return readers;
}

Expected<void> writeHostSettings(const Locations& locations, const HostSettings& settings) {
    if (auto made = detail::ensurePrivateDirectory(locations.stateRoot); !made) return made;
    // Other keys a later version wrote are kept.
    nlohmann::json j = nlohmann::json::object();
    auto text = detail::readSmallFile(settingsPath(locations), kMaxSettingsBytes);
    // A missing, unreadable or malformed file leaves j as the empty object, so writing then starts
    // afresh.
    if (text && text->has_value()) {
        auto old = nlohmann::json::parse(**text, nullptr, false);
        if (old.is_object()) j = std::move(old);
    }
    // An unset field removes its key, which brings the default back on the next read. Writing null
    // instead would make readHostSettings refuse the file.
    if (settings.cacheLimitBytes) j["cacheLimitBytes"] = *settings.cacheLimitBytes;
    else j.erase("cacheLimitBytes");
    if (settings.firstAnswerSeconds) j["firstAnswerSeconds"] = *settings.firstAnswerSeconds;
    else j.erase("firstAnswerSeconds");
    if (settings.backgroundReaders) j["backgroundReaders"] = *settings.backgroundReaders;
    else j.erase("backgroundReaders");
    return detail::replaceFileAtomically(settingsPath(locations), j.dump() + "\n");
}

// For example "4G" reads 4, finds the unit "G" and returns 4 shifted left by 30, which is
// 4294967296. Units are case-sensitive and must follow the digits directly, so "4g", "4 G" and
// "1.5G" are refused.
std::optional<int64_t> parseByteSize(const std::string& text) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Covers text without leading digits, numbers too large for int64_t, zero and negative values.
    if (ec != std::errc() || value <= 0) return std::nullopt;
    int shift = 0;
    if (ptr != end) {
        const std::string unit(ptr, end);
        if (unit == "K" || unit == "KiB") shift = 10;
        else if (unit == "M" || unit == "MiB") shift = 20;
        else if (unit == "G" || unit == "GiB") shift = 30;
        else return std::nullopt;
    }
    // Tested before shifting, so the result cannot overflow. With G the largest accepted value is
    // 8589934591.
    if (value > (INT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

}  // namespace fp
