// UTC calendar text: the fixed edge cases, and agreement with the C library's own calendar.
#include "core/runtime/time_format.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <random>

namespace {

// Checks the text made from milliseconds since 1970 in two ways: against a table of fixed moments,
// and against gmtime_r on many random ones. The table holds the turns of days, leap years and the
// year 10000, up to the largest unsigned value. Further tests fix the length of the text and the
// treatment of signed moments before 1970.
struct Case {
    std::uint64_t ms;
    const char* text;
};

TEST(FormatUtcMs, EdgeCases) {
    // 2000 is a leap year because 400 divides it, while 2100 is not, so one millisecond after
    // 2100-02-28T23:59:59.999Z comes March 1.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1, "1970-01-01T00:00:00.001Z"},
        {86'399'999, "1970-01-01T23:59:59.999Z"},
        {86'400'000, "1970-01-02T00:00:00.000Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {951'868'799'999, "2000-02-29T23:59:59.999Z"},
        {951'868'800'000, "2000-03-01T00:00:00.000Z"},
        {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},
        {4'107'542'399'999, "2100-02-28T23:59:59.999Z"},
        {1'709'164'800'000, "2024-02-29T00:00:00.000Z"},
        {1'704'067'199'999, "2023-12-31T23:59:59.999Z"},
        {1'765'000'000'123, "2025-12-06T05:46:40.123Z"},
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
        {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
        {18'446'744'073'709'551'615ULL, "584556019-04-03T14:25:51.615Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(mivo::format_utc_ms(c.ms), c.text) << c.ms;
}

TEST(FormatUtcMs, TextIs24CharactersThroughYear9999) {
    EXPECT_EQ(mivo::format_utc_ms(std::uint64_t{0}).size(), 24u);
    EXPECT_EQ(mivo::format_utc_ms(std::uint64_t{253'402'300'799'999}).size(), 24u);
    // One millisecond after the last moment of 9999 the year takes a fifth digit, so a buffer for
    // 24 characters no longer holds the text.
    EXPECT_EQ(mivo::format_utc_ms(std::uint64_t{253'402'300'800'000}).size(), 25u);
}

TEST(FormatUtcMs, SignedMomentsBefore1970GiveTheEpoch) {
    // A signed moment must not be turned into an unsigned one: -1 would become the largest value
    // and give the year 584556019. INT64_MIN is tried as well because it has no positive
    // counterpart.
    EXPECT_EQ(mivo::format_utc_ms(std::int64_t{-1}), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(mivo::format_utc_ms(std::int64_t{-86'400'000'000}), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(mivo::format_utc_ms(INT64_MIN), "1970-01-01T00:00:00.000Z");
    // A plain int argument must also compile, without an ambiguous choice between the signed and
    // unsigned forms.
    EXPECT_EQ(mivo::format_utc_ms(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(mivo::format_utc_ms(std::int64_t{951'782'400'000}), "2000-02-29T00:00:00.000Z");
}

// The C library's gmtime_r is an independent calendar: the two agree on random moments up to 9999.
TEST(FormatUtcMs, AgreesWithGmtime) {
    // The fixed seed repeats the same moments on each run, so a failure can be reproduced.
    std::mt19937_64 rng(12345);
    std::uniform_int_distribution<std::uint64_t> dist(0, 253'402'300'799'999);
    for (int i = 0; i < 20'000; ++i) {
        const std::uint64_t ms = dist(rng);
        // gmtime_r counts whole seconds, so the milliseconds are split off and printed separately:
        // 1765000000123 becomes 1765000000 and 123.
        const std::time_t secs = static_cast<std::time_t>(ms / 1000);
        std::tm tm{};
        ASSERT_NE(gmtime_r(&secs, &tm), nullptr);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
        // ASSERT stops at the first mismatch, where EXPECT could print up to 20,000 of them.
        ASSERT_EQ(mivo::format_utc_ms(ms), buf) << ms;
    }
}

}  // namespace
