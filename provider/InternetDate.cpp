/*
 * Reads a date-time at fixed character positions, checks separators and ranges, then removes the
 * zone offset to get UTC; any mismatch yields an absent result.
 */
#include "provider/InternetDate.h"

#include <cctype>

namespace wendra {

namespace {

std::optional<int> digits(std::string_view text, size_t at, size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        // The cast matters because isdigit is undefined for the negative values a plain char may
        // hold.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool separator(std::string_view text, size_t at, char c) { return at < text.size() && text[at] == c; }

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseInternetDate(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS then Z or ±HH:MM.
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (!separator(text, 4, '-') || !separator(text, 7, '-') || !separator(text, 10, 'T') ||
        !separator(text, 13, ':') || !separator(text, 16, ':'))
        return std::nullopt;
    int offsetSeconds = 0;
    // The seconds were read from positions 17 and 18, so at least 19 characters exist and substr
    // cannot throw.
    std::string_view zone = text.substr(19);
    if (zone == "Z") {
        offsetSeconds = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offsetSeconds = (*oh * 3600 + *om * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    // ok() refuses days the month lacks, such as 30 February; a leap second written as 60 is
    // refused too.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
    // Local time runs ahead of UTC by the offset, so 2024-03-01T01:30:00+02:00 loses 7200 seconds
    // and becomes 23:30:00 UTC on 29 February.
    return system_clock::time_point(local - seconds(offsetSeconds));
}

}  // namespace wendra
