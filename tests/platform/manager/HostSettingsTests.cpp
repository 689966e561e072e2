// The host's persistent settings and the item requests' lines and results.
#include <algorithm>

#include <gtest/gtest.h>

#include "platform/manager/HostProtocol.h"
#include "platform/manager/HostSettings.h"
#include "platform/manager/ManagerErrors.h"
#include "tests/platform/manager/ManagerTestSupport.h"

namespace fp::test {
namespace {

TEST_F(ManagerTest, TheCacheLimitIsKeptUntilSetBackToTheDefault) {
    auto none = readHostSettings(locations);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->cacheLimit(), kDefaultCacheLimitBytes);
    ASSERT_TRUE(writeHostSettings(locations, HostSettings{int64_t{1} << 20, std::nullopt, std::nullopt}).ok());
    EXPECT_EQ(readHostSettings(locations)->cacheLimit(), int64_t{1} << 20);
    ASSERT_TRUE(writeHostSettings(locations, HostSettings{}).ok());
    // Looks at the optional itself, because cacheLimit() would give the default whether the field
    // was left out or the default had been written into the file.
    EXPECT_FALSE(readHostSettings(locations)->cacheLimitBytes.has_value());

    // Written by hand to get a negative limit into the file. The read must then fail as corrupt
    // rather than fall back to the default.
    wendra::test::writeFile(locations.stateRoot + "/fileproviderd.json", "{\"cacheLimitBytes\":-3}");
    auto damaged = readHostSettings(locations);
    ASSERT_FALSE(damaged.ok());
    EXPECT_TRUE(damaged.error().is(kCocoaErrorDomain, ManagerErrorCode::fileReadCorruptFile));
}

TEST_F(ManagerTest, TheFirstAnswerWaitIsReadAndKeptBesideTheCacheLimit) {
    // The settings file is written by hand here before any writeHostSettings call, so its
    // directory is ensured first.
    std::filesystem::create_directories(locations.stateRoot);
    wendra::test::writeFile(locations.stateRoot + "/fileproviderd.json", "{\"firstAnswerSeconds\":5}");
    EXPECT_EQ(readHostSettings(locations)->firstAnswerSeconds, 5);
    // Changes one field of what was read and writes the whole back; starting from an empty
    // HostSettings would drop the wait of 5.
    auto settings = *readHostSettings(locations);
    settings.cacheLimitBytes = int64_t{1} << 20;
    ASSERT_TRUE(writeHostSettings(locations, settings).ok());
    EXPECT_EQ(readHostSettings(locations)->firstAnswerSeconds, 5);
    // Zero, a negative, a fraction, a quoted number and a value above the accepted range each make
    // the whole read fail, not just this field.
    for (const char* bad : {"0", "-1", "1.5", "\"5\"", "86400"}) {
        wendra::test::writeFile(locations.stateRoot + "/fileproviderd.json", std::string("{\"firstAnswerSeconds\":") + bad + "}");
        EXPECT_FALSE(readHostSettings(locations).ok()) << bad;
    }
}

TEST_F(ManagerTest, TheBackgroundReadersAreTheDefaultOnesUntilSetAndKeptBesideTheOtherSettings) {
    EXPECT_EQ(readHostSettings(locations)->readers(), defaultBackgroundReaders());
    for (const char* reader : {"gdk-pixbuf-thumbnailer", "tracker-extract-3", "baloo_file_extractor", "kioslave5 thumbnail"})
        EXPECT_NE(std::find(defaultBackgroundReaders().begin(), defaultBackgroundReaders().end(), reader),
                  defaultBackgroundReaders().end()) << reader;
    HostSettings settings;
    settings.cacheLimitBytes = int64_t{1} << 20;
    settings.backgroundReaders = std::vector<std::string>{"my-indexer", "python3 crawl"};
    ASSERT_TRUE(writeHostSettings(locations, settings).ok());
    const auto read = readHostSettings(locations);
    EXPECT_EQ(read->readers(), (std::vector<std::string>{"my-indexer", "python3 crawl"}));
    EXPECT_EQ(read->cacheLimit(), int64_t{1} << 20);
    // An empty list is a list: nothing is refused.
    settings.backgroundReaders = std::vector<std::string>{};
    ASSERT_TRUE(writeHostSettings(locations, settings).ok());
    EXPECT_TRUE(readHostSettings(locations)->readers().empty());
    // A bare string, a number as an element, an empty name and an object: the value must be an
    // array of non-empty strings.
    for (const char* bad : {"\"tracker\"", "[1]", "[\"\"]", "{}"}) {
        wendra::test::writeFile(locations.stateRoot + "/fileproviderd.json", std::string("{\"backgroundReaders\":") + bad + "}");
        EXPECT_FALSE(readHostSettings(locations).ok()) << bad;
    }
}

TEST(HostSettings, SizesTakeUnits) {
    struct Case {
        const char* text;
        std::optional<int64_t> bytes;
    };
    // Units are powers of 1024, so 64K is 65536, and 2G needs the int64_t cast because 2 << 30
    // does not fit an int. Zero and negatives give no size. 5T would fit in 64 bits, so it is the
    // unit that is refused, while 9999999999999G is about 1.07e22 bytes, beyond the int64_t
    // maximum of about 9.22e18.
    for (const auto& c : {Case{"512", 512}, Case{"64K", 64 << 10}, Case{"3MiB", 3 << 20}, Case{"2G", int64_t{2} << 30},
                          Case{"0", std::nullopt}, Case{"-1", std::nullopt}, Case{"5T", std::nullopt}, Case{"", std::nullopt},
                          Case{"9999999999999G", std::nullopt}})
        EXPECT_EQ(parseByteSize(c.text), c.bytes) << c.text;
}

TEST(HostProtocol, ItemRequestsRoundTripAndTheirResultsReachTheAsker) {
    for (const auto op : {HostOp::pin, HostOp::unpin, HostOp::evict}) {
        const HostRequest r{op, "wendra", "Studio/Keep"};
        EXPECT_EQ(*parseRequestLine(formatRequestLine(r)), r);
        EXPECT_TRUE(isItemOp(op));
    }
    EXPECT_FALSE(isItemOp(HostOp::signal));
    // The result is embedded as JSON, not as a quoted string, and the newline ends the reply.
    EXPECT_EQ(okReplyLine("{\"freedFiles\":2}"), "{\"ok\":true,\"result\":{\"freedFiles\":2}}\n");
    EXPECT_TRUE(parseReplyLine(okReplyLine("{\"freedFiles\":2}"))->ok());
}

TEST_F(ManagerTest, AskingWithNoHostSaysSo) {
    // No host is started in this test, so the request must come back as an error the user can
    // understand.
    auto answer = askHost(locations.socketPath, HostRequest{HostOp::pin, "wendra", ""});
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().localizedDescription().find("not running"), std::string::npos);
}

}  // namespace
}  // namespace fp::test
