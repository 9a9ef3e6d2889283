// Saturating float-to-integer conversion across every integer width, from double and from float.
#include "core/runtime/saturate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// Runs one table of conversions for eight integer types, each from double and from float, and then
// a few exact values near the 64-bit and 32-bit limits. The typed suite supplies the integer type
// and check_all the floating one. Expected results follow one rule: the fraction is dropped toward
// zero, anything out of range becomes the nearest limit, and NaN becomes 0.
template <class T>
class SaturatingCast : public ::testing::Test {};

using IntTypes = ::testing::Types<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                                  std::uint32_t, std::int64_t, std::uint64_t>;
TYPED_TEST_SUITE(SaturatingCast, IntTypes);

template <class Int, class Float>
void check_all(const char* float_name) {
    using L = std::numeric_limits<Int>;
    using FL = std::numeric_limits<Float>;
    // Adds the float type to each failure message, which would otherwise name only the integer
    // type.
    SCOPED_TRACE(float_name);
    struct Row {
        Float in;
        Int out;
    };
    const Int lo = L::min();
    const Int hi = L::max();
    // One table serves every width, so finite inputs either fit the narrowest type, as 127.99 does
    // with 127, or lie beyond the widest, as 1e30 does against 2^64, about 1.8e19.
    const Row rows[] = {
        {FL::quiet_NaN(), 0},
        {-FL::quiet_NaN(), 0},
        {FL::infinity(), hi},
        {-FL::infinity(), lo},
        {FL::max(), hi},
        {FL::lowest(), lo},
        {Float(0), 0},
        {Float(-0.0), 0},
        {Float(0.999), 0},
        {Float(-0.999), 0},
        {Float(1.5), 1},
        {Float(100.9), 100},
        {Float(127.99), 127},
        {Float(1e30), hi},
        {Float(-1e30), lo},
    };
    for (const Row& r : rows) EXPECT_EQ(mivo::saturating_cast<Int>(r.in), r.out) << static_cast<double>(r.in);

    // Just beyond each limit, and the limits themselves where the float type holds them exactly.
    Float past = 1;
    // digits leaves out the sign bit, so the loop ends at max + 1: 128 for int8_t and 256 for
    // uint8_t. A power of two is exact in both float types, even 2^64.
    for (int i = 0; i < L::digits; ++i) past *= 2;
    EXPECT_EQ(mivo::saturating_cast<Int>(past), hi);
    EXPECT_EQ(mivo::saturating_cast<Int>(past * 2), hi);
    if constexpr (L::is_signed) {
        // -past is the lowest value itself, -128 for int8_t; doubled, it lies below the range.
        EXPECT_EQ(mivo::saturating_cast<Int>(-past), lo);
        EXPECT_EQ(mivo::saturating_cast<Int>(-past * 2), lo);
        EXPECT_EQ(mivo::saturating_cast<Int>(Float(-1.5)), -1);
        EXPECT_EQ(mivo::saturating_cast<Int>(Float(-100.9)), -100);
    } else {
        EXPECT_EQ(mivo::saturating_cast<Int>(Float(-1)), 0);
        EXPECT_EQ(mivo::saturating_cast<Int>(Float(-1.5)), 0);
    }
    // Holds where the float type has bits to spare for every value and a half: up to 16-bit
    // integers for float with its 24 bits, up to 32-bit ones for double with 53. For unsigned
    // types the step below the lowest value is -0.5, which gives 0.
    if constexpr (L::digits < FL::digits) {
        EXPECT_EQ(mivo::saturating_cast<Int>(static_cast<Float>(hi)), hi);
        EXPECT_EQ(mivo::saturating_cast<Int>(static_cast<Float>(hi) + Float(0.5)), hi);
        EXPECT_EQ(mivo::saturating_cast<Int>(static_cast<Float>(lo)), lo);
        EXPECT_EQ(mivo::saturating_cast<Int>(static_cast<Float>(lo) - Float(0.5)), lo);
        EXPECT_EQ(mivo::saturating_cast<Int>(static_cast<Float>(hi) - 1), hi - 1);
    }
}

TYPED_TEST(SaturatingCast, FromDouble) { check_all<TypeParam, double>("double"); }
TYPED_TEST(SaturatingCast, FromFloat) { check_all<TypeParam, float>("float"); }

TEST(SaturatingCastExact, LargestValuesBelowTheLimitConvertExactly) {
    // The largest double below 2^63 and below 2^64.
    EXPECT_EQ(mivo::saturating_cast<std::int64_t>(9223372036854774784.0), 9223372036854774784LL);
    // Doubles just below 2^64 are 2048 apart, and 1024 apart just below 2^63, so these inputs are
    // 2^64 - 2048 and 2^63 - 1024. They must pass through unchanged and not be taken for overflow.
    EXPECT_EQ(mivo::saturating_cast<std::uint64_t>(18446744073709549568.0), 18446744073709549568ULL);
    EXPECT_EQ(mivo::saturating_cast<std::int64_t>(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
    // The largest float below 2^31.
    EXPECT_EQ(mivo::saturating_cast<std::int32_t>(2147483520.0f), 2147483520);
    // Also requires that the cast can be evaluated at compile time.
    static_assert(mivo::saturating_cast<std::int16_t>(40000.0) == 32767);
}

}  // namespace
