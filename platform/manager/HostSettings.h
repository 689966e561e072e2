// The host's settings the user keeps across restarts: `fileproviderd.json` in the state root,
// {"cacheLimitBytes":N,"firstAnswerSeconds":S,"backgroundReaders":[NAME,...]}. Written by `fileproviderctl
// cache-limit` and `background-readers`, read by fileproviderd when it starts (its --cache-limit option overrides
// it for that run); the background readers also while it runs. Free functions over plain
// values; the file is replaced whole, so readers never see half of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/Expected.h"
#include "platform/manager/Locations.h"

namespace fp {

// The content cache's limit when nothing is set.
inline constexpr int64_t kDefaultCacheLimitBytes = int64_t{4} << 30;

struct HostSettings {
    std::optional<int64_t> cacheLimitBytes;  // absent: kDefaultCacheLimitBytes
    // How long an open or a first listing waits for the server's first answer; absent: 15 s.
    std::optional<int64_t> firstAnswerSeconds;

    // The programs whose reads never download a file (see the host's BackgroundReaders);
    // absent: defaultBackgroundReaders().
    std::optional<std::vector<std::string>> backgroundReaders;

    int64_t cacheLimit() const { return cacheLimitBytes.value_or(kDefaultCacheLimitBytes); }
    std::vector<std::string> readers() const;
};

// The desktops' thumbnailers, indexers and crawlers: GNOME's and Plasma's, and a few others'.
const std::vector<std::string>& defaultBackgroundReaders();

// No file means nothing set; a file that cannot be understood is an error.
Expected<HostSettings> readHostSettings(const Locations& locations);
[[nodiscard]] Expected<void> writeHostSettings(const Locations& locations, const HostSettings& settings);

// Whether syncing of a domain is paused (`fileproviderctl pause`, the desktop's menu): the file
// `paused` in the domain's data folder, so that the pause outlasts restarts of the host. A
// file that cannot be looked at counts as paused: nothing goes out that the user held back.
bool syncPaused(const Locations& locations, const std::string& domain);
[[nodiscard]] Expected<void> setSyncPaused(const Locations& locations, const std::string& domain, bool paused);

// A positive size in bytes, optionally followed by K, M or G (or KiB, MiB, GiB).
std::optional<int64_t> parseByteSize(const std::string& text);

}  // namespace fp
