/*
 * Pins the text that numbers get in JSON: the shortest digits that read back to the same value,
 * with ".0" kept on whole floating-point numbers. The append functions add to a string the caller
 * owns, and the floating-point ones return false for a value JSON cannot express.
 */
#include "core/json/number_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace mivo::json;

TEST(NumberFormat, DoublesAreShortestWithPointKept) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {2.0, "2.0"},          {-120.0, "-120.0"},       {0.0, "0.0"},
        {-0.0, "-0.0"},        {0.1, "0.1"},             {1.5, "1.5"},
        {1e15, "1000000000000000.0"},                    {1e16, "1e16"},
        {1.2345e16, "1.2345e16"},                        {123456789012345.6, "123456789012345.6"},
        {0.0001, "0.0001"},    {0.00001, "0.00001"}, {0.000001, "1e-6"},        {1.5e-7, "1.5e-7"},
        {1e21, "1e21"},        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},    {48000.0, "48000.0"},     {0.30000000000000004, "0.30000000000000004"},
        {9007199254740993.0, "9007199254740992.0"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(append_f64(out, c.v));
        EXPECT_EQ(out, c.text) << c.v;
    }
}

// Digits are chosen at float precision: 0.1f widened to double would print as 0.10000000149011612.
// The switch to an exponent also comes earlier, at 1e13.
TEST(NumberFormat, FloatsUseTheirOwnShortestDigits) {
    struct Case {
        float v;
        const char* text;
    } cases[] = {
        {0.1f, "0.1"}, {-60.5f, "-60.5"}, {1e13f, "1e13"}, {1e12f, "1000000000000.0"},
        {0.000001f, "0.000001"}, {0.0000001f, "1e-7"}, {3.4028235e38f, "3.4028235e38"}, {0.0f, "0.0"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(append_f32(out, c.v));
        EXPECT_EQ(out, c.text) << c.v;
    }
}

TEST(NumberFormat, NonFiniteHasNoNumberText) {
    std::string out;
    EXPECT_FALSE(append_f64(out, std::nan("")));
    EXPECT_FALSE(append_f64(out, std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(append_f32(out, -std::numeric_limits<float>::infinity()));
    // A refused value must leave the string untouched, with no partial text.
    EXPECT_EQ(out, "");
}

TEST(NumberFormat, ShortestTextReadsBackExactly) {
    // Walks a spread of magnitudes; every text must parse back to the same bits.
    double v = 1.0 / 3.0;
    for (int i = 0; i < 2000; ++i) {
        // The sign flips at every step and the magnitude grows by 1.37, from about 0.46 to roughly
        // 1e273 after 2000 steps.
        v *= -1.37;
        if (std::abs(v) > 1e300) v = 1e-300 * (i % 7 + 1);
        std::string out;
        ASSERT_TRUE(append_f64(out, v));
        EXPECT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
        EXPECT_EQ(out.find('+'), std::string::npos) << out;
    }
}

// The smallest int64 has a magnitude that int64 itself cannot hold, so negating it before printing
// would overflow.
TEST(NumberFormat, Integers) {
    std::string out;
    append_u64(out, 18446744073709551615ull);
    out.push_back(' ');
    append_i64(out, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(out, "18446744073709551615 -9223372036854775808");
}
