// ThumbnailCache: the desktop's shared thumbnail cache as the freedesktop.org thumbnail
// convention lays it out: `<root>/{normal,large}/<md5 of the file's URI>.png`, PNG images
// that name their file in the text chunks Thumb::URI, Thumb::MTime and Thumb::Size, which is
// how file managers tell a current thumbnail from a stale one. The folders are made 0700, the
// files are written 0600 and replaced whole (a reader sees the old file or the new one).
// A plain value naming a root folder; every call is thread-safe (the file system orders them).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/framework/Expected.h"

namespace fp::host {

// The convention's two sizes: normal fits 128 x 128 pixels, large 256 x 256.
enum class ThumbnailSize { normal, large };
inline constexpr int pixelsOf(ThumbnailSize size) { return size == ThumbnailSize::normal ? 128 : 256; }

// The file URI of an absolute path as the desktop spells it (GLib's g_filename_to_uri):
// "file://" then the path with every byte percent-encoded (upper-case hexadecimal) except
// letters, digits and ! $ & ' ( ) * + , - . / : = @ _ ~.
std::string fileUri(std::string_view absolutePath);

// `png` with the tEXt chunks (keyword, text) right after its header chunk, and without the
// Thumb:: text chunks it carried; absent when `png` is not a well-formed PNG (signature,
// IHDR first, chunks within the bytes, IEND last).
std::optional<std::string> withTextChunks(std::string_view png, const std::vector<std::pair<std::string, std::string>>& texts);
// The tEXt chunks of a PNG, keyword -> text (the first of each keyword); empty for what is
// not a PNG. Chunks that do not fit the bytes end the walk.
std::map<std::string, std::string> textChunksOf(std::string_view png);

// What a thumbnail must name to be taken as the thumbnail of a file.
struct ThumbnailSubject {
    std::string uri;              // fileUri of the file's path
    int64_t mtimeSeconds = 0;     // its modification time as shown
    int64_t size = 0;             // its length in bytes
    std::string contentVersion;   // the contents it shows: another version replaces it
};

class ThumbnailCache {
public:
    explicit ThumbnailCache(std::string root) : root_(std::move(root)) {}

    // ${XDG_CACHE_HOME:-home/.cache}/thumbnails; a relative XDG_CACHE_HOME counts as unset.
    static std::string defaultRoot(const std::string& home);
    const std::string& root() const { return root_; }
    std::string pathOf(ThumbnailSize size, const std::string& uri) const;

    // True when the thumbnail of `subject.uri` there is current: it names this URI, time and
    // size, and when it tells the contents it shows (those written here do), this version.
    bool holds(ThumbnailSize size, const ThumbnailSubject& subject) const;
    // True when there is a thumbnail of `uri` there, current or not.
    bool pictures(ThumbnailSize size, const std::string& uri) const;
    // Writes `png` as the thumbnail of `subject`: true once written, false (nothing written)
    // when `png` is not a PNG within the size's pixels, or the error of the folders or the file.
    [[nodiscard]] Expected<bool> store(ThumbnailSize size, const ThumbnailSubject& subject, std::string_view png) const;

    // Failure records: how the convention lets one program tell the others that a file cannot
    // be pictured, `fail/<program>/<md5 of the URI>.png` naming the URI and time. The desktop's
    // thumbnail factory (GNOME Files and the programs built on it) reads its own folder and then
    // leaves the file alone, so that is where the host's records go.
    std::string failurePathOf(const std::string& uri) const;
    // True when a record for this URI and time is there.
    bool holdsFailure(const ThumbnailSubject& subject) const;
    // Records that `subject` cannot be pictured (nothing to read it for); the error of the
    // folders or the file.
    [[nodiscard]] Expected<void> storeFailure(const ThumbnailSubject& subject) const;
    // Removes the record of `uri`, whoever wrote it, so that the desktop may picture the file
    // itself now that reading it costs nothing; true when there was one.
    bool forgetFailure(const std::string& uri) const;

private:
    std::string root_;
};

}  // namespace fp::host
