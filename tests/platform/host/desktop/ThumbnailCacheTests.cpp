// The desktop's thumbnail cache: the names the desktop looks thumbnails up by, the text chunks
// it checks them with, and files written whole and private. And the folder thumbnails' worker
// with a scripted provider: it stands back while a user read waits.
#include "platform/host/desktop/ThumbnailCache.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/framework/ItemTemplate.h"
#include "platform/host/desktop/FolderThumbnails.h"
#include "platform/host/desktop/ThumbnailImage.h"
#include "tests/support/Eventually.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tests/platform/host/ListChildren.h"

using fp::host::test::listChildren;

namespace fp::host {
namespace {

// Emits the highest byte first, as PNG stores its numbers; the cast keeps the low eight bits of
// each shift. 60000, which is 0xEA60, becomes 00 00 EA 60.
void appendBigEndian(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// The length counts the data alone, while the CRC covers type and data together. A chunk is
// therefore 12 bytes longer than its data, and an empty IEND takes exactly 12.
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
    // The explicit length keeps the zero bytes, at which a plain literal would end. The same holds
    // for the pixel row below.
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit greyscale
    appendChunk(png, "IHDR", header);
    for (const auto& [type, data] : extra) appendChunk(png, type, data);
    const std::string row("\x00\x80", 2);  // filter 0, one grey pixel
    // compressBound gives the worst case, and compress then sets length to what it used. Without
    // the resize the image data would carry stray zero bytes after the compressed stream.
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
    // Starts past the 8-byte signature, which is not compared here. Each turn needs at least 12
    // bytes, the size of a chunk without data.
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
        const uint32_t length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        // The claimed length is checked against the bytes at hand before the CRC behind the data
        // is read, so a wrong length cannot lead past the end.
        if (at + 12 + length > png.size()) return false;
        const auto* c = p + 8 + length;
        const uint32_t crc = (uint32_t{c[0]} << 24) | (uint32_t{c[1]} << 16) | (uint32_t{c[2]} << 8) | c[3];
        if (crc != crc32(0, p + 4, 4 + length)) return false;
        at += 12 + length;
    }
    // Bytes left over that are too few for a chunk make the picture fail, as does an input shorter
    // than the signature.
    return at == png.size();
}

// A `width` x `height` greyscale PNG, shaded across.
std::string greyPng(uint32_t width, uint32_t height) {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    appendBigEndian(header, width);
    appendBigEndian(header, height);
    header += std::string("\x08\x00\x00\x00\x00", 5);
    appendChunk(png, "IHDR", header);
    std::string raw;
    // Each row is a filter byte of 0 followed by one byte a pixel, so a 10 x 10 picture has 110
    // raw bytes. The shade grows with x: at width 10 it runs 0, 25, 51 and so on up to 229.
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back('\0');
        for (uint32_t x = 0; x < width; ++x) raw.push_back(static_cast<char>(x * 255 / width));
    }
    uLongf length = compressBound(raw.size());
    std::string compressed(length, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(compressed.data()), &length, reinterpret_cast<const Bytef*>(raw.data()), raw.size()), Z_OK);
    compressed.resize(length);
    appendChunk(png, "IDAT", compressed);
    appendChunk(png, "IEND", "");
    return png;
}

// Drops the file type and keeps the permission bits, so the result compares directly with 0600 or
// 0700. A failed stat is recorded as a test failure and gives 0, since the structure starts
// zeroed.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The exact spelling matters because a thumbnail's file name is a digest of the URI: one character
// escaped differently names another file. Slashes stay as they are, escapes use upper-case hex,
// and a character outside ASCII is escaped byte by byte, here as %C3%A9.
TEST(ThumbnailCache, FileURIsArePercentEncodedAsTheDesktopSpellsThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/u/Wendra Drive/Studio/Logo.png", "file:///home/u/Wendra%20Drive/Studio/Logo.png"},
        // Every printable ASCII character and a two-byte UTF-8 one, as `gio info` shows the URI.
        {"/t/a b!\"#$%&'()*+,-.:;<=>?@[\\]^_`{|}~\xc3\xa9",
         "file:///t/a%20b!%22%23$%25&'()*+,-.:%3B%3C=%3E%3F@%5B%5C%5D%5E_%60%7B%7C%7D~%C3%A9"},
        {"/t/tab\there\x7f", "file:///t/tab%09here%7F"},
    };
    for (const auto& [path, uri] : cases) EXPECT_EQ(fileUri(path), uri) << path;
}

// The digest is taken over the whole URI, scheme included, and written in lower-case hex. Both
// sizes share the name and differ in their directory. The pixel limits checked last are the ones
// the scaling and storing tests below build on.
TEST(ThumbnailCache, ThumbnailsAreNamedByTheMd5OfTheURIUnderTheirSize) {
    const ThumbnailCache cache("/c/thumbnails");
    EXPECT_EQ(cache.pathOf(ThumbnailSize::normal, "file:///home/jens/photos/me.png"),
              "/c/thumbnails/normal/c6ee772d9e49320e97ec29a7eb5b1697.png");
    EXPECT_EQ(cache.pathOf(ThumbnailSize::large, "file:///home/jens/photos/me.png"),
              "/c/thumbnails/large/c6ee772d9e49320e97ec29a7eb5b1697.png");
    EXPECT_EQ(pixelsOf(ThumbnailSize::normal), 128);
    EXPECT_EQ(pixelsOf(ThumbnailSize::large), 256);
}

// A relative or empty value is treated as if the variable were unset, and the home directory given
// decides instead.
TEST(ThumbnailCache, TheRootFollowsAnAbsoluteXdgCacheHome) {
    const char* saved = std::getenv("XDG_CACHE_HOME");
    // The value is copied because setenv may invalidate what getenv returned. From here on, saved
    // just tells whether the variable was set, which an empty copy could not.
    const std::string restore = saved ? saved : "";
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

// Follows one thumbnail from the provider's bytes to the file. The subject's content version holds
// an unprintable byte, so holds() finding it again also shows that the version survives being
// written and read back.
TEST(ThumbnailCache, AStoredThumbnailCarriesTheTextChunksAndIsPrivate) {
    wendra::test::TempDir temp{"thumbs"};
    const std::string root = temp.path() + "/cache/thumbnails";
    const ThumbnailCache cache(root);
    const ThumbnailSubject subject{"file:///m/Wendra%20Drive/a.png", 1700000000, 4242, std::string("v\x01", 2)};
    // The provider's picture may carry text of its own; its Thumb:: chunks are not ours to keep.
    const std::string picture = tinyPng({{"tEXt", std::string("Thumb::URI\0file:///wrong", 24)},
                                         {"tEXt", std::string("Software\0renderer", 17)}});
    // The result has two layers: an error means that storing failed, while a plain false means
    // that the picture was declined. This one must be written, so both are checked.
    const auto stored = cache.store(ThumbnailSize::large, subject, picture);
    ASSERT_TRUE(stored.ok()) << stored.error().localizedDescription();
    EXPECT_TRUE(*stored);

    const std::string path = cache.pathOf(ThumbnailSize::large, subject.uri);
    const std::string written = wendra::test::contents(path);
    EXPECT_TRUE(chunksIntact(written));
    const auto texts = textChunksOf(written);
    // The provider's own Thumb::URI has to give way to the subject's, while its Software text,
    // which is not a Thumb:: chunk, is kept.
    EXPECT_EQ(texts.at("Thumb::URI"), subject.uri);
    EXPECT_EQ(texts.at("Thumb::MTime"), "1700000000");
    EXPECT_EQ(texts.at("Thumb::Size"), "4242");
    EXPECT_EQ(texts.at("Software"), "renderer");
    // The signature takes bytes 0 to 7 and the first chunk's length 8 to 11, so its type stands at
    // 12. The header must remain the first chunk after text has been added.
    EXPECT_EQ(written.substr(12, 4), "IHDR");
    EXPECT_EQ(modeOf(path), 0600u);
    // None of these directories existed before the store, so the check covers the parents it had
    // to create as well as the last one.
    for (const std::string& dir : {temp.path() + "/cache", root, root + "/large"}) EXPECT_EQ(modeOf(dir), 0700u) << dir;
    EXPECT_FALSE(std::filesystem::exists(cache.pathOf(ThumbnailSize::normal, subject.uri)));

    // Current only for the same file, time, size and contents.
    EXPECT_TRUE(cache.holds(ThumbnailSize::large, subject));
    EXPECT_FALSE(cache.holds(ThumbnailSize::normal, subject));
    // Each variant starts from the original subject and changes one field, so a refusal can be put
    // down to that field alone.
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

// The URI stays the same, so both stores aim at one path and the second has to replace the first.
// The listing then proves that the directory holds that file and nothing else.
TEST(ThumbnailCache, ANewVersionReplacesTheFileWhole) {
    wendra::test::TempDir temp{"thumbs"};
    const ThumbnailCache cache(temp.path() + "/thumbnails");
    ThumbnailSubject subject{"file:///m/a.png", 10, 3, "v1"};
    ASSERT_TRUE(cache.store(ThumbnailSize::normal, subject, tinyPng()).ok());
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

// The file written here has a URI and a time but no size or content version, and what is absent
// must not count against it. The time's literal is split after its zero byte, because a zero
// escape followed directly by 10 would be read as one octal escape with the value 8.
TEST(ThumbnailCache, AThumbnailTheDesktopMadeCountsWhileItsFileIsUnchanged) {
    wendra::test::TempDir temp{"thumbs"};
    const ThumbnailCache cache(temp.path() + "/thumbnails");
    const ThumbnailSubject subject{"file:///m/a.png", 10, 3, "v1"};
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

// The inputs are another format, a PNG cut inside its last chunk, a bare signature and nothing at
// all. Each is declined with a successful false instead of an error, and none leaves a file.
TEST(ThumbnailCache, WhatIsNotAPngIsNotWritten) {
    wendra::test::TempDir temp{"thumbs"};
    const ThumbnailCache cache(temp.path() + "/thumbnails");
    const ThumbnailSubject subject{"file:///m/a.gif", 10, 3, "v1"};
    const std::string png = tinyPng();
    for (const std::string& bytes : {std::string("GIF89a\x01\x00\x01\x00", 10), png.substr(0, png.size() - 5),
                                     png.substr(0, 8), std::string()}) {
        const auto stored = cache.store(ThumbnailSize::normal, subject, bytes);
        ASSERT_TRUE(stored.ok());
        EXPECT_FALSE(*stored) << bytes.size();
    }
    EXPECT_FALSE(std::filesystem::exists(cache.pathOf(ThumbnailSize::normal, subject.uri)));
    // 20 bytes end inside the header chunk, after the width, so the reader has to stop there and
    // report no text.
    EXPECT_TRUE(textChunksOf(png.substr(0, 20)).empty());
}

// The longer side is brought down to the limit and the other follows, rounded to nearest: 300 x
// 900 gives 300 * 256 / 900 = 85.3, so 85, and 300 * 128 / 900 = 42.7, so 43. Cutting the fraction
// off would fail the second. 200 x 100 already fits the large size and is scaled for the normal
// one alone.
TEST(ThumbnailImage, PicturesAreScaledIntoEachSizeKeepingTheirAspectAndNeverEnlarged) {
    struct Case {
        uint32_t width, height;
        PictureDimensions large, normal;
    };
    for (const Case& c : {Case{600, 300, {256, 128}, {128, 64}}, Case{300, 900, {85, 256}, {43, 128}},
                          Case{200, 100, {200, 100}, {128, 64}}, Case{40, 20, {40, 20}, {40, 20}}}) {
        // The results come in the order of the limits asked for, so index 0 is the large picture.
        // Their number is asserted first, since a refused picture gives an empty list.
        const auto fitted = fitPicture(greyPng(c.width, c.height), {256, 128});
        ASSERT_EQ(fitted.pngs.size(), 2u) << fitted.refusal;
        const auto large = pictureDimensions(fitted.pngs[0]);
        const auto normal = pictureDimensions(fitted.pngs[1]);
        ASSERT_TRUE(large && normal);
        EXPECT_EQ(large->width, c.large.width) << c.width << "x" << c.height;
        EXPECT_EQ(large->height, c.large.height) << c.width << "x" << c.height;
        EXPECT_EQ(normal->width, c.normal.width) << c.width << "x" << c.height;
        EXPECT_EQ(normal->height, c.normal.height) << c.width << "x" << c.height;
    }
}

// Refusals cover more than broken data: the 5000 x 5000 picture is well formed, but its 25 million
// pixels are too many. The others are a foreign format, a PNG without its end, a JPEG of two bare
// markers and an empty input.
TEST(ThumbnailImage, WhatIsTooLargeOrNoPictureIsRefused) {
    // A header claiming 60000 x 60000 (3.6 billion pixels) is refused before anything is decoded.
    std::string bomb = "\x89PNG\r\n\x1a\n";
    std::string header;
    appendBigEndian(header, 60000);
    appendBigEndian(header, 60000);
    header += std::string("\x08\x02\x00\x00\x00", 5);
    appendChunk(bomb, "IHDR", header);
    appendChunk(bomb, "IDAT", std::string(64, '\0'));
    const std::string fine = greyPng(10, 10);
    for (const std::string& bytes : {bomb, greyPng(5000, 5000), std::string("GIF89a\x01\x00\x01\x00", 10),
                                     fine.substr(0, fine.size() - 30), std::string("\xFF\xD8\xFF\xD9", 4), std::string()}) {
        // A refusal is an empty list together with a reason, and callers may rely on having both.
        const auto fitted = fitPicture(bytes, {256, 128});
        EXPECT_TRUE(fitted.pngs.empty()) << bytes.size();
        EXPECT_FALSE(fitted.refusal.empty()) << bytes.size();
    }
    // Measuring still works on the picture that was refused, because the dimensions come from the
    // header without decoding.
    EXPECT_EQ(pictureDimensions(bomb)->width, 60000);
}

// The application segment's length of 4 includes its own two bytes, so "ab" is its content and the
// frame header follows. That header stores the height first: 01 40 is 320, then 01 E0 is 480. The
// literals are split before "ab" because a hex escape would swallow those letters as further
// digits.
TEST(ThumbnailImage, AJpegIsMeasuredByItsFrameHeaderAndScaled) {
    // The frame header after an application segment: 480 wide, 320 high.
    static constexpr char kJpeg[] = "\xFF\xD8\xFF\xE0\x00\x04" "ab\xFF\xC0\x00\x11\x08\x01\x40\x01\xE0";
    // sizeof counts the literal's closing zero, hence the minus one. Measuring by string length
    // would stop at the first zero byte inside the data.
    const std::string jpeg(kJpeg, sizeof kJpeg - 1);
    const auto dimensions = pictureDimensions(jpeg);
    ASSERT_TRUE(dimensions);
    EXPECT_EQ(dimensions->width, 480);
    EXPECT_EQ(dimensions->height, 320);
    // Here the scan begins before any frame header has been seen, so there are no dimensions to
    // report.
    EXPECT_FALSE(pictureDimensions(std::string("\xFF\xD8\xFF\xDA\x00\x04" "ab", 8)));
}

// store checks the size and does not scale: 129 pixels are one too many for the normal limit of
// 128, while 256 is exactly allowed for the large one. Callers must fit a picture before storing
// it.
TEST(ThumbnailCache, AThumbnailLargerThanItsSizeIsNotWritten) {
    wendra::test::TempDir temp{"thumbs"};
    const ThumbnailCache cache(temp.path() + "/thumbnails");
    const ThumbnailSubject subject{"file:///m/a.png", 10, 3, "v1"};
    const auto tooLarge = cache.store(ThumbnailSize::normal, subject, greyPng(129, 10));
    ASSERT_TRUE(tooLarge.ok());
    EXPECT_FALSE(*tooLarge);
    const auto fits = cache.store(ThumbnailSize::large, subject, greyPng(256, 10));
    ASSERT_TRUE(fits.ok());
    EXPECT_TRUE(*fits);
    EXPECT_FALSE(std::filesystem::exists(cache.pathOf(ThumbnailSize::normal, subject.uri)));
}

// A failure is itself a small PNG, named like the thumbnail it stands for but kept in the
// factory's own directory. Its time ties it to one state of the file, so a later change makes the
// file worth trying again.
TEST(ThumbnailCache, AFailureRecordNamesTheFileAndTimeWhereTheDesktopsFactoryLooks) {
    wendra::test::TempDir temp{"thumbs"};
    const ThumbnailCache cache(temp.path() + "/thumbnails");
    const ThumbnailSubject subject{"file:///m/Report%20one.pdf", 1700000000, 3, "v1"};
    EXPECT_FALSE(cache.holdsFailure(subject));
    ASSERT_TRUE(cache.storeFailure(subject).ok());
    const std::string path = cache.failurePathOf(subject.uri);
    // The name is taken from pathOf, so the test fails if thumbnails and failure records ever come
    // to be named differently.
    EXPECT_EQ(path, temp.path() + "/thumbnails/fail/gnome-thumbnail-factory/" +
                        std::filesystem::path(cache.pathOf(ThumbnailSize::normal, subject.uri)).filename().string());
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(temp.path() + "/thumbnails/fail/gnome-thumbnail-factory"), 0700u);
    std::string png;
    ASSERT_EQ(wendra::test::readFile(path, png), 0);
    EXPECT_TRUE(chunksIntact(png));
    EXPECT_EQ(textChunksOf(png).at("Thumb::URI"), subject.uri);
    EXPECT_EQ(textChunksOf(png).at("Thumb::MTime"), "1700000000");
    EXPECT_TRUE(cache.holdsFailure(subject));
    // Another time is another file: the record no longer counts.
    EXPECT_FALSE(cache.holdsFailure({subject.uri, 1700000001, 3, "v2"}));
    // The result tells whether there was a record to remove, so the second call gives false
    // without being an error.
    EXPECT_TRUE(cache.forgetFailure(subject.uri));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(cache.forgetFailure(subject.uri));
}

// The rows sit on both sides of each limit: pictures are still asked for after 7 empty answers in
// a row but not after 8, and PDFs after 1 but not after 2. The two answers are independent: audio
// is never asked of the provider in these rows, though the desktop pictures it.
TEST(FolderThumbnails, PicturesAreAskedForDocumentsUntilTheyAnswerEmptyAndOtherTypesNever) {
    struct Case {
        const char* type;
        int emptyInARow;
        bool asked, desktop;
    };
    for (const Case& c : {Case{"image/jpeg", 0, true, true}, Case{"image/png", 7, true, true}, Case{"image/png", 8, false, true},
                          Case{"application/pdf", 1, true, true}, Case{"application/pdf", 2, false, true},
                          Case{"video/mp4", 0, true, true},
                          Case{"application/vnd.openxmlformats-officedocument.wordprocessingml.document", 0, true, true},
                          Case{"audio/mpeg", 0, false, true}, Case{"application/octet-stream", 0, false, false},
                          Case{"text/plain", 0, false, false}, Case{"", 0, false, false}}) {
        EXPECT_EQ(worthAsking(c.type, c.emptyInARow), c.asked) << c.type << " " << c.emptyInARow;
        EXPECT_EQ(desktopPictures(c.type), c.desktop) << c.type;
    }
}

// A provider whose thumbnail calls wait for the test: each is recorded with its items, its
// size and whether a user read was waiting when it was made. A cancelled call reports its
// first item (already started) and ends; the rest it never started.
using wendra::test::eventually;

// A call is known by its index in calls_. Entries are never erased, so an index stays valid and
// count() is the number of requests ever made. The mutex is needed because calls arrive from the
// worker while the test inspects and answers them.
class ScriptedThumbnails : public ThumbnailProviding {
public:
    // pixels is the requested width, and duringRead is sampled at the moment of the call. The two
    // completions are emptied once the call has been answered or cancelled; the other fields
    // remain for later checks.
    struct Call {
        std::vector<ItemIdentifier> items;
        double pixels = 0;
        bool duringRead = false;
        PerThumbnailCompletion each;
        std::function<void(Expected<void>)> done;
    };
    explicit ScriptedThumbnails(std::shared_ptr<UserReads> reads) : reads_(std::move(reads)) {}

    // Records the request and returns without completing anything, so a call stays in flight until
    // the test answers it or its progress is cancelled.
    std::shared_ptr<Progress> fetchThumbnails(std::vector<ItemIdentifier> items, Size size, PerThumbnailCompletion each,
                                              std::function<void(Expected<void>)> done) override {
        auto progress = Progress::make(static_cast<int64_t>(items.size()));
        size_t index;
        {
            // The index is taken and the call stored under one lock, so they belong together. The
            // lock ends before the handler is set, because the handler locks the same mutex
            // through take and would deadlock if it ran with the lock held.
            std::lock_guard lock(mutex_);
            index = calls_.size();
            calls_.push_back({std::move(items), size.width, reads_->busy(), std::move(each), std::move(done)});
        }
        // Holds the index and not a reference, since later calls may move the vector's elements.
        // An empty done means the call was answered first, and the cancellation then does nothing.
        progress->setCancellationHandler([this, index] {
            Call call = take(index);
            if (!call.done) return;
            call.each(call.items.front(), tinyPng(), std::nullopt);
            call.done(userCancelledError());
        });
        return progress;
    }
    // Answers every item of call `index` with a picture, or with none.
    void answer(size_t index, bool pictured = true) {
        // The completions run after take has released the mutex, so they are free to lead to
        // another request. A call may be answered once and not after a cancellation, since its
        // completions are empty by then.
        Call call = take(index);
        for (const auto& item : call.items)
            call.each(item, pictured ? std::optional<std::string>(tinyPng()) : std::nullopt, std::nullopt);
        call.done({});
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    Call seen(size_t index) {
        // Gives a copy without its completions, so a test can look at a request but cannot
        // complete it by accident. An index not yet reached throws, so tests wait for count()
        // first.
        std::lock_guard lock(mutex_);
        Call call = calls_.at(index);
        call.each = nullptr;
        call.done = nullptr;
        return call;
    }

private:
    // The call's completions, once: the other of answer and cancel finds them gone.
    Call take(size_t index) {
        // Copying and clearing happen under one lock, so when an answer and a cancellation race,
        // exactly one of them gets the completions.
        std::lock_guard lock(mutex_);
        Call call = calls_.at(index);
        calls_[index].each = nullptr;
        calls_[index].done = nullptr;
        return call;
    }

    const std::shared_ptr<UserReads> reads_;
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// A replica of folders of files (name -> MIME type), shown at temp/mount; each file has a time.
struct Folders {
    // mount is just a path here and no directory is made for it. The tests using this type rely on
    // what the replica knows of the files.
    explicit Folders(const std::string& root) : mount(root + "/mount") {
        auto opened = Replica::open(root + "/replica.sqlite", "Drive");
        EXPECT_TRUE(opened.ok());
        replica = std::move(*opened);
    }
    // Returns the folder's local id, which is what FolderThumbnails is called with. A file's
    // identifier is its folder's name, a slash and its own name, which makes it equal to the path
    // that uri() takes.
    int64_t add(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        // An empty type stands for a folder. Size 3, the fixed time and version "1" must agree
        // with the subjects the tests build, or holds() and holdsFailure() would not find what was
        // stored.
        const auto item = [](const std::string& id, const std::string& parent, const std::string& file, const std::string& type) {
            const bool folder = type.empty();
            return ItemTemplate::make({.itemIdentifier = id, .parentItemIdentifier = parent, .filename = file,
                                       .contentType = folder ? UTType::folder() : UTType(type),
                                       .itemVersion = {folder ? "folder" : "1", file}, .documentSize = 3,
                                       .contentModificationDate = Date{std::chrono::seconds(1700000000)}});
        };
        // The root is listed with all folders added so far, not with the new one alone, so the
        // listing stays complete when a second folder joins.
        folders.push_back(item(name, kRootContainerItemIdentifier, name, ""));
        EXPECT_TRUE(listChildren(*replica, kRootLocalId, folders, 1).ok());
        // The local id is the replica's own and exists once the listing has been taken in, so it
        // is looked up by identifier afterwards.
        const int64_t id = replica->nodeByIdentifier(name)->localId;
        std::vector<ItemPtr> children;
        for (const auto& [file, type] : files) children.push_back(item(name + "/" + file, name, file, type));
        EXPECT_TRUE(listChildren(*replica, id, children, 1).ok());
        return id;
    }
    std::string uri(const std::string& path) const { return fileUri(mount + "/" + path); }

    const std::string mount;
    std::shared_ptr<Replica> replica;
    std::vector<ItemPtr> folders;
};

// Two folders share one count of empty answers. The first brings the PDFs to their limit of two,
// so the second folder's PDF is recorded as failed without a request. The data and text files
// never reach the provider.
TEST(FolderThumbnails, DataFilesCostNoRequestAndATypeAnsweredEmptyIsRecordedAsFailedThenNoLongerAsked) {
    wendra::test::TempDir temp{"folder-thumbs"};
    Folders drive(temp.path());
    const int64_t first = drive.add("A", {{"one.pdf", "application/pdf"}, {"two.pdf", "application/pdf"},
                                          {"data.bin", "application/octet-stream"}, {"notes.txt", "text/plain"}});
    const int64_t second = drive.add("B", {{"three.pdf", "application/pdf"}, {"data.bin", "application/octet-stream"}});
    auto reads = std::make_shared<UserReads>();
    ScriptedThumbnails provider(reads);
    const ThumbnailCache cache(temp.path() + "/thumbnails");
    auto thumbnails = FolderThumbnails::create("test", provider, drive.replica, reads, drive.mount, cache);
    thumbnails->start();
    thumbnails->folderOpened(first);
    ASSERT_TRUE(eventually([&] { return provider.count() == 1; }));
    EXPECT_EQ(provider.seen(0).items, (std::vector<ItemIdentifier>{"A/one.pdf", "A/two.pdf"}));
    provider.answer(0, false);
    // The worker must have taken in both empty answers before the next folder opens, or three.pdf
    // might still be asked for.
    ASSERT_TRUE(eventually([&] { return thumbnails->idle(); }));
    // Two empty answers for PDFs: the next one is not asked, and gets its record at once.
    thumbnails->folderOpened(second);
    ASSERT_TRUE(eventually([&] { return thumbnails->idle(); }));
    thumbnails->stop();
    // Counted after stop, so a late request could not slip in between the check and the end of the
    // test.
    EXPECT_EQ(provider.count(), 1u);
    // Each subject repeats the time, size and version that Folders gave the file; the record
    // counts for that state of it.
    for (const char* pdf : {"A/one.pdf", "A/two.pdf", "B/three.pdf"})
        EXPECT_TRUE(cache.holdsFailure({drive.uri(pdf), 1700000000, 3, "1"})) << pdf;
    // The desktop pictures no data file or text here: no record, no picture.
    for (const char* other : {"A/data.bin", "A/notes.txt", "B/data.bin"}) {
        EXPECT_FALSE(std::filesystem::exists(cache.failurePathOf(drive.uri(other)))) << other;
        EXPECT_FALSE(std::filesystem::exists(cache.pathOf(ThumbnailSize::large, drive.uri(other)))) << other;
    }
}

// Covers the three ways a wait can end: the answers arrive, the time runs out, or there is nothing
// to wait for. The user read is held until the end of the test, so the requests here are made
// while a read is busy.
TEST(FolderThumbnails, AnAwaitedFolderIsAskedAtOnceWhileAUserReadsAndTheWaitEndsWithItsAnswers) {
    wendra::test::TempDir temp{"folder-thumbs"};
    Folders drive(temp.path());
    const int64_t folder = drive.add("Pics", {{"a.jpg", "image/jpeg"}, {"b.png", "image/png"}});
    auto reads = std::make_shared<UserReads>();
    ScriptedThumbnails provider(reads);
    const ThumbnailCache cache(temp.path() + "/thumbnails");
    auto thumbnails = FolderThumbnails::create("test", provider, drive.replica, reads, drive.mount, cache);
    thumbnails->start();
    const auto read = reads->begin();  // background work stands back, the awaited folder does not
    std::atomic<bool> returned{false};
    thumbnails->folderOpened(folder);  // its listing arrived
    // awaitFolder blocks, so it needs a thread of its own while the test plays the provider. Its
    // 30 seconds are far more than the answer takes, so its return shows that the answers ended
    // the wait.
    std::thread looker([&] {
        thumbnails->awaitFolder(folder, std::chrono::seconds(30), nullptr);
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return provider.count() == 1; }));
    EXPECT_TRUE(provider.seen(0).duringRead);
    // The call has been made but not answered, so the looker must still be waiting.
    EXPECT_FALSE(returned.load());
    provider.answer(0);
    looker.join();
    // Checked straight after the join and without polling: both sizes must be stored before the
    // wait ends.
    for (const char* name : {"Pics/a.jpg", "Pics/b.png"})
        for (const auto size : {ThumbnailSize::large, ThumbnailSize::normal})
            EXPECT_TRUE(cache.holds(size, {drive.uri(name), 1700000000, 3, "1"})) << name;
    // The wait is bounded: a folder whose call is never answered lets its look go on.
    const int64_t slow = drive.add("Slow", {{"c.jpg", "image/jpeg"}});
    // This call is left unanswered on purpose, so the wait below can end through its limit of 300
    // ms alone.
    thumbnails->folderOpened(slow);
    const auto began = std::chrono::steady_clock::now();
    thumbnails->awaitFolder(slow, std::chrono::milliseconds(300), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
    EXPECT_EQ(provider.count(), 2u);
    // Nothing under way for a folder: a look at it does not wait at all.
    const auto again = std::chrono::steady_clock::now();
    // The folder's one call was finished above. Returning within 5 seconds, out of the 30 allowed,
    // tells an immediate return from a wait while leaving room for a slow machine.
    thumbnails->awaitFolder(folder, std::chrono::seconds(30), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(5));
    thumbnails->stop();
}

// Three pictures are asked for in one call, and a read then interrupts it. The picture finished by
// then is kept, and a second call covers the other two once the read is over.
TEST(FolderThumbnails, AUserReadCancelsTheCallInFlightAndWhatItHadNotStartedGoesFirstAfter) {
    wendra::test::TempDir temp{"folder-thumbs"};
    auto opened = Replica::open(temp.path() + "/replica.sqlite", "Drive");
    ASSERT_TRUE(opened.ok());
    std::shared_ptr<Replica> replica = std::move(*opened);
    // Unlike the files in Folders, these have no modification date, so the test puts real files
    // under the mount. The size of 3 matches the "abc" written to each.
    const auto item = [](const std::string& id, const std::string& parent, const std::string& name, bool folder) {
        return ItemTemplate::make({.itemIdentifier = id, .parentItemIdentifier = parent, .filename = name,
                                   .contentType = folder ? UTType::folder() : UTType("image/png"),
                                   .itemVersion = {folder ? "folder" : "1", name}, .documentSize = 3});
    };
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {item("d", kRootContainerItemIdentifier, "Pics", true)}, 1).ok());
    const int64_t pics = replica->nodeByIdentifier("d")->localId;
    ASSERT_TRUE(listChildren(*replica, pics, {item("p0", "d", "p0.png", false), item("p1", "d", "p1.png", false),
                                                item("p2", "d", "p2.png", false)}, 1).ok());
    // The files as the mount shows them: the worker looks at them there.
    const std::string mount = temp.path() + "/mount";
    std::filesystem::create_directories(mount + "/Pics");
    for (const char* name : {"p0.png", "p1.png", "p2.png"}) wendra::test::writeFile(mount + "/Pics/" + name, "abc");

    auto reads = std::make_shared<UserReads>();
    ScriptedThumbnails provider(reads);
    const ThumbnailCache cache(temp.path() + "/thumbnails");
    auto thumbnails = FolderThumbnails::create("test", provider, replica, reads, mount, cache);
    thumbnails->start();
    thumbnails->folderOpened(pics);
    ASSERT_TRUE(eventually([&] { return provider.count() == 1; }));
    {
        const auto read = reads->begin();  // cancels the call: p0 was started, p1 and p2 were not
        // Waits with the read still held: p0's picture, handed over by the cancelled call, has to
        // be stored and not thrown away. Leaving the block ends the read and lets the worker go
        // on.
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(cache.pathOf(ThumbnailSize::large, fileUri(mount + "/Pics/p0.png"))); }));
    }
    // The second request must come by itself, since nothing opens the folder again.
    ASSERT_TRUE(eventually([&] { return provider.count() == 2; }));
    provider.answer(1);
    ASSERT_TRUE(eventually([&] { return thumbnails->idle(); }));
    thumbnails->stop();

    // One request a file, at the large size; the normal one is scaled from it.
    EXPECT_EQ(provider.count(), 2u);
    // p0 is missing from the second list because its picture arrived with the cancellation; p1 and
    // p2 keep their order.
    const std::vector<std::vector<ItemIdentifier>> asked = {{"p0", "p1", "p2"}, {"p1", "p2"}};
    for (size_t i = 0; i < asked.size(); ++i) {
        const auto call = provider.seen(i);
        EXPECT_EQ(call.items, asked[i]) << i;
        EXPECT_EQ(call.pixels, 256) << i;
        // For the second call this proves that the worker held back until the read had ended.
        EXPECT_FALSE(call.duringRead) << i;
    }
    for (const char* name : {"p0.png", "p1.png", "p2.png"})
        for (const auto size : {ThumbnailSize::large, ThumbnailSize::normal})
            EXPECT_TRUE(std::filesystem::exists(cache.pathOf(size, fileUri(mount + "/Pics/" + name)))) << name;
}

}  // namespace
}  // namespace fp::host
