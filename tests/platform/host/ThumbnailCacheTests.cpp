// The desktop's thumbnail cache: the names the desktop looks thumbnails up by, the text chunks
// it checks them with, and files written whole and private.
#include "platform/host/ThumbnailCache.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace fp::host {
namespace {

// Most significant byte first, as PNG stores its integers: 1 becomes 00 00 00 01.
void appendBigEndian(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// Writes length, type, data and CRC. The length counts the data alone, while the CRC covers type
// and data, which is why the two are joined first. An empty IEND therefore takes 12 bytes with
// length 0.
void appendChunk(std::string& out, const std::string& type, const std::string& data) {
    appendBigEndian(out, static_cast<uint32_t>(data.size()));
    const std::string body = type + data;
    out += body;
    appendBigEndian(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A 1 x 1 grey PNG, with `extra` chunks (type, data) before its image data.
std::string tinyPng(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    appendBigEndian(header, 1);
    appendBigEndian(header, 1);
    // The explicit length keeps the zero bytes; without it the string would end after the first
    // byte. With width and height this makes the 13 bytes of an IHDR.
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit greyscale
    appendChunk(png, "IHDR", header);
    for (const auto& [type, data] : extra) appendChunk(png, type, data);
    const std::string row("\x00\x80", 2);  // filter 0, one grey pixel
    // compressBound gives an upper limit for the buffer. compress then sets `length` to the bytes
    // really used, and the resize below cuts off the rest, which would otherwise end up in the
    // IDAT data.
    uLongf length = compressBound(row.size());
    std::string compressed(length, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(compressed.data()), &length, reinterpret_cast<const Bytef*>(row.data()), row.size()), Z_OK);
    compressed.resize(length);
    appendChunk(png, "IDAT", compressed);
    appendChunk(png, "IEND", "");
    return png;
}

// True when every chunk's CRC matches its type and data.
bool chunksIntact(const std::string& png) {
    // Starts behind the 8-byte signature, which is not itself compared. A 13-byte IHDR at 8 spans
    // 12 + 13 = 25 bytes, so the next chunk is read at 33.
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
        const uint32_t length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        // Must come before the CRC is read: `length` is taken from the data and could point past
        // the end.
        if (at + 12 + length > png.size()) return false;
        const auto* c = p + 8 + length;
        const uint32_t crc = (uint32_t{c[0]} << 24) | (uint32_t{c[1]} << 16) | (uint32_t{c[2]} << 8) | c[3];
        if (crc != crc32(0, p + 4, 4 + length)) return false;
        at += 12 + length;
    }
    // Bytes left over after the last whole chunk, or input shorter than the signature, make the
    // answer false.
    return at == png.size();
}

// Keeps the permission bits and drops the file type, so results compare directly with 0600 or
// 0700.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(ThumbnailCache, FileURIsArePercentEncodedAsTheDesktopSpellsThem) {
    // The spelling has to match byte for byte, since the thumbnail's file name is a hash of the
    // URI: one character escaped differently would lead to another file. Escapes use upper-case
    // hex and go byte by byte, so the two-byte character becomes %C3%A9. Slashes stay as they are.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/u/Wendra Drive/Studio/Logo.png", "file:///home/u/Wendra%20Drive/Studio/Logo.png"},
        // Every printable ASCII character and a two-byte UTF-8 one, as `gio info` shows the URI.
        {"/t/a b!\"#$%&'()*+,-.:;<=>?@[\\]^_`{|}~\xc3\xa9",
         "file:///t/a%20b!%22%23$%25&'()*+,-.:%3B%3C=%3E%3F@%5B%5C%5D%5E_%60%7B%7C%7D~%C3%A9"},
        {"/t/tab\there\x7f", "file:///t/tab%09here%7F"},
    };
    for (const auto& [path, uri] : cases) EXPECT_EQ(fileUri(path), uri) << path;
}

TEST(ThumbnailCache, ThumbnailsAreNamedByTheMd5OfTheURIUnderTheirSize) {
    // The size picks the folder and the URI alone picks the file name, so both sizes share one
    // hash. Time and version play no part in the path, which is why a newer thumbnail lands on the
    // older one.
    const ThumbnailCache cache("/c/thumbnails");
    EXPECT_EQ(cache.pathOf(ThumbnailSize::normal, "file:///home/jens/photos/me.png"),
              "/c/thumbnails/normal/c6ee772d9e49320e97ec29a7eb5b1697.png");
    EXPECT_EQ(cache.pathOf(ThumbnailSize::large, "file:///home/jens/photos/me.png"),
              "/c/thumbnails/large/c6ee772d9e49320e97ec29a7eb5b1697.png");
    EXPECT_EQ(pixelsOf(ThumbnailSize::normal), 128);
    EXPECT_EQ(pixelsOf(ThumbnailSize::large), 256);
}

TEST(ThumbnailCache, TheRootFollowsAnAbsoluteXdgCacheHome) {
    const char* saved = std::getenv("XDG_CACHE_HOME");
    // Copied because the setenv calls below may invalidate what getenv returned. `saved` is
    // afterwards used just to tell unset from set.
    const std::string restore = saved ? saved : "";
    // A relative or empty value counts as unset and falls back to .cache under the home folder.
    const std::pair<const char*, std::string> cases[] = {
        {nullptr, "/h/.cache/thumbnails"},
        {"/elsewhere/cache", "/elsewhere/cache/thumbnails"},
        {"relative/cache", "/h/.cache/thumbnails"},
        {"", "/h/.cache/thumbnails"},
    };
    for (const auto& [value, root] : cases) {
        if (value) setenv("XDG_CACHE_HOME", value, 1);
        else unsetenv("XDG_CACHE_HOME");
        EXPECT_EQ(ThumbnailCache::defaultRoot("/h"), root) << (value ? value : "(unset)");
    }
    if (saved) setenv("XDG_CACHE_HOME", restore.c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
}

TEST(ThumbnailCache, AStoredThumbnailCarriesTheTextChunksAndIsPrivate) {
    wendra::test::TempDir temp{"thumbs"};
    const std::string root = temp.path() + "/cache/thumbnails";
    const ThumbnailCache cache(root);
    // The version holds a control byte, so it must survive being stored in the PNG for the holds()
    // check below to match.
    const ThumbnailSubject subject{"file:///m/Wendra%20Drive/a.png", 1700000000, 4242, std::string("v\x01", 2)};
    // The provider's picture may carry text of its own; its Thumb:: chunks are not ours to keep.
    const std::string picture = tinyPng({{"tEXt", std::string("Thumb::URI\0file:///wrong", 24)},
                                         {"tEXt", std::string("Software\0renderer", 17)}});
    // The picture's own Thumb::URI must give way to the subject's, while its unrelated Software
    // text is kept. In these chunks a zero byte parts keyword from text, hence the explicit
    // lengths above: 10 + 1 + 13 = 24 and 8 + 1 + 8 = 17.
    const auto stored = cache.store(ThumbnailSize::large, subject, picture);
    ASSERT_TRUE(stored.ok()) << stored.error().localizedDescription();
    EXPECT_TRUE(*stored);

    const std::string path = cache.pathOf(ThumbnailSize::large, subject.uri);
    const std::string written = wendra::test::contents(path);
    EXPECT_TRUE(chunksIntact(written));
    const auto texts = textChunksOf(written);
    EXPECT_EQ(texts.at("Thumb::URI"), subject.uri);
    EXPECT_EQ(texts.at("Thumb::MTime"), "1700000000");
    EXPECT_EQ(texts.at("Thumb::Size"), "4242");
    EXPECT_EQ(texts.at("Software"), "renderer");
    // The type of the first chunk sits at 12, after 8 bytes of signature and 4 of length. PNG
    // requires IHDR first, so added text has to go behind it.
    EXPECT_EQ(written.substr(12, 4), "IHDR");
    EXPECT_EQ(modeOf(path), 0600u);
    // None of these folders existed before, so store() had to create the whole chain, the parent
    // of the root included.
    for (const std::string& dir : {temp.path() + "/cache", root, root + "/large"}) EXPECT_EQ(modeOf(dir), 0700u) << dir;
    EXPECT_FALSE(std::filesystem::exists(cache.pathOf(ThumbnailSize::normal, subject.uri)));

    // Current only for the same file, time, size and contents.
    EXPECT_TRUE(cache.holds(ThumbnailSize::large, subject));
    EXPECT_FALSE(cache.holds(ThumbnailSize::normal, subject));
    auto other = subject;
    other.mtimeSeconds += 1;
    EXPECT_FALSE(cache.holds(ThumbnailSize::large, other));
    other = subject;
    other.size += 1;
    EXPECT_FALSE(cache.holds(ThumbnailSize::large, other));
    other = subject;
    other.contentVersion = "v2";
    EXPECT_FALSE(cache.holds(ThumbnailSize::large, other));
}

TEST(ThumbnailCache, ANewVersionReplacesTheFileWhole) {
    wendra::test::TempDir temp{"thumbs"};
    const ThumbnailCache cache(temp.path() + "/thumbnails");
    ThumbnailSubject subject{"file:///m/a.png", 10, 3, "v1"};
    ASSERT_TRUE(cache.store(ThumbnailSize::normal, subject, tinyPng()).ok());
    // The URI stays the same, so the second store aims at the same path as the first.
    subject.contentVersion = "v2";
    subject.mtimeSeconds = 20;
    ASSERT_TRUE(cache.store(ThumbnailSize::normal, subject, tinyPng()).ok());
    EXPECT_TRUE(cache.holds(ThumbnailSize::normal, subject));
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path() + "/thumbnails/normal")) {
        ++files;
        EXPECT_EQ(entry.path().string(), cache.pathOf(ThumbnailSize::normal, subject.uri));
    }
    EXPECT_EQ(files, 1u);  // no temporary left behind
}

TEST(ThumbnailCache, AThumbnailTheDesktopMadeCountsWhileItsFileIsUnchanged) {
    wendra::test::TempDir temp{"thumbs"};
    const ThumbnailCache cache(temp.path() + "/thumbnails");
    const ThumbnailSubject subject{"file:///m/a.png", 10, 3, "v1"};
    // store() is bypassed here, so the folder must be made by hand. In the MTime text below, the
    // literal is split after \0 because "\010" would be read as one octal escape instead of a zero
    // byte followed by "10".
    std::filesystem::create_directories(temp.path() + "/thumbnails/large");
    // No content version: made from the file's bytes by the desktop itself.
    wendra::test::writeFile(cache.pathOf(ThumbnailSize::large, subject.uri),
                            tinyPng({{"tEXt", std::string("Thumb::URI\0file:///m/a.png", 26)},
                                     {"tEXt", std::string("Thumb::MTime\0" "10", 15)}}));
    EXPECT_TRUE(cache.holds(ThumbnailSize::large, subject));
    auto touched = subject;
    touched.mtimeSeconds = 11;
    EXPECT_FALSE(cache.holds(ThumbnailSize::large, touched));
}

TEST(ThumbnailCache, WhatIsNotAPngIsNotWritten) {
    wendra::test::TempDir temp{"thumbs"};
    const ThumbnailCache cache(temp.path() + "/thumbnails");
    const ThumbnailSubject subject{"file:///m/a.gif", 10, 3, "v1"};
    const std::string png = tinyPng();
    // A different format, a PNG whose 12-byte IEND lacks its last 5 bytes, a bare signature, and
    // nothing at all.
    for (const std::string& bytes : {std::string("GIF89a\x01\x00\x01\x00", 10), png.substr(0, png.size() - 5),
                                     png.substr(0, 8), std::string()}) {
        const auto stored = cache.store(ThumbnailSize::normal, subject, bytes);
        // Unusable bytes are not an error: the result is ok and holds false, meaning that nothing
        // was stored.
        ASSERT_TRUE(stored.ok());
        EXPECT_FALSE(*stored) << bytes.size();
    }
    EXPECT_FALSE(std::filesystem::exists(cache.pathOf(ThumbnailSize::normal, subject.uri)));
    // 20 bytes end inside IHDR, after 4 of its 13 data bytes; the reader must give an empty map
    // for such a cut chunk.
    EXPECT_TRUE(textChunksOf(png.substr(0, 20)).empty());
}

}  // namespace
}  // namespace fp::host
