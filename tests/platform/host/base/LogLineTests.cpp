/*
 * Captures what hostLog writes to stderr and compares it from the program name on, as the text
 * before that varies; tag and message both have to come out escaped.
 */
#include <gtest/gtest.h>

#include "platform/host/base/HostLog.h"

namespace fp::host {
namespace {

TEST(HostLog, ALineStaysOneLineWhateverItCarries) {
    testing::internal::CaptureStderr();
    // The lengths are passed because the message holds a NUL, at which a plain literal would end;
    // its 27 bytes include é, which stays unescaped.
    hostLog(std::string("d\n1", 3), std::string("removed a\nb\r\x1B[2J\0c\\\xFF\xC2\x85\xE2\x80\xA8\xC3\xA9", 27));
    const std::string written = testing::internal::GetCapturedStderr();
    const size_t stamp = written.find(" fileproviderd[");
    ASSERT_NE(stamp, std::string::npos) << written;
    EXPECT_EQ(written.substr(stamp),
              " fileproviderd[d\\n1]: removed a\\nb\\r\\x1B[2J\\x00c\\\\\\xFF\\u0085\\u2028\xC3\xA9\n");
}

}  // namespace
}  // namespace fp::host
