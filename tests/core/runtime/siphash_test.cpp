// SipHash against the published reference vectors: key 00 01 .. 0f, message of
// the first i bytes of 00 01 02 ..
#include "core/runtime/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace mivo {
namespace {

// Compares the SipHash functions with known answers, in the 1-3 and 2-4 variants and in 64-bit and
// 128-bit form. message builds the input for a given length, and the two key words below serve all
// reference checks. The 128-bit results pass through digest_bytes so that they can be compared
// byte by byte. A last test needs no reference values: it changes one input byte at a time and
// expects a different hash.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
// Each word holds eight key bytes in little-endian order, so 00 is the lowest byte of kK0 and 0f
// the highest of kK1.
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// Byte i holds the value i, so message(3) is 00 01 02; the cast would wrap only past 256 bytes,
// far above the 63 used here.
std::vector<std::uint8_t> message(std::size_t n) {
    std::vector<std::uint8_t> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
    return m;
}

// Only the length is stored, since message rebuilds the input from it. The digits in the names are
// the rounds per block and the rounds at the end.
struct Vector64 {
    std::size_t length;
    std::uint64_t sip13;
    std::uint64_t sip24;
};

// Lengths 0..9 cover every tail size and the first whole block; 15..17 and 63 the
// second block boundary and the longest reference message.
constexpr std::array<Vector64, 14> kVectors64{{
    {0, 0xabac0158050fc4dcULL, 0x726fdb47dd0e0e31ULL},
    {1, 0xc9f49bf37d57ca93ULL, 0x74f839c593dc67fdULL},
    {2, 0x82cb9b024dc7d44dULL, 0x0d6c8009d9a94f5aULL},
    {3, 0x8bf80ab8e7ddf7fbULL, 0x85676696d7fb7e2dULL},
    {4, 0xcf75576088d38328ULL, 0xcf2794e0277187b7ULL},
    {5, 0xdef9d52f49533b67ULL, 0x18765564cd99a68dULL},
    {6, 0xc50d2b50c59f22a7ULL, 0xcbc9466e58fee3ceULL},
    {7, 0xd3927d989bb11140ULL, 0xab0200f58b01d137ULL},
    {8, 0x369095118d299a8eULL, 0x93f5f5799a932462ULL},
    {9, 0x25a48eb36c063de4ULL, 0x9e0082df0ba9e4b0ULL},
    {15, 0xd320d86d2a519956ULL, 0xa129ca6149be45e5ULL},
    {16, 0xcc4fdd1a7d908b66ULL, 0x3f2acc7f57c29bdbULL},
    {17, 0x9cf2689063dbd80cULL, 0x699ae9f52cbe4794ULL},
    {63, 0x9d199062b7bbb3a8ULL, 0x958a324ceb064572ULL},
}};

TEST(SipHash, SixtyFourBitFormMatchesReferenceVectors) {
    for (const Vector64& v : kVectors64) {
        const auto m = message(v.length);
        EXPECT_EQ(siphash13_64(kK0, kK1, m), v.sip13) << "SipHash-1-3, length " << v.length;
        EXPECT_EQ(siphash24_64(kK0, kK1, m), v.sip24) << "SipHash-2-4, length " << v.length;
    }
}

// Puts the low word in bytes 0 to 7 and the high word in 8 to 15, lowest byte first. Shifting
// instead of copying memory gives the same order on any machine: a low word ending in 0x81a3
// starts the digest with a3, 81.
std::array<std::uint8_t, 16> digest_bytes(Hash128 h) {
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(h.low >> (8 * i));
        out[8 + i] = static_cast<std::uint8_t>(h.high >> (8 * i));
    }
    return out;
}

TEST(SipHash, OneHundredTwentyEightBitFormMatchesReferenceVectors) {
    // Empty message; digest bytes are the low word then the high word, little-endian.
    const std::array<std::uint8_t, 16> sip24_empty{0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6,
                                                   0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93};
    const std::array<std::uint8_t, 16> sip13_empty{0xe7, 0x7e, 0xbc, 0xb2, 0x27, 0x88, 0xa5, 0xbe,
                                                   0xfd, 0x62, 0xdb, 0x6a, 0xdd, 0x30, 0x30, 0x01};
    EXPECT_EQ(digest_bytes(siphash24_128(kK0, kK1, {})), sip24_empty);
    EXPECT_EQ(digest_bytes(siphash13_128(kK0, kK1, {})), sip13_empty);
}

TEST(SipHash, WideFormDiffersFromNarrowAndDependsOnEveryByte) {
    // 21 bytes are two whole 8-byte blocks and a tail of 5, so the loop below changes bytes in
    // both.
    const auto m = message(21);
    const Hash128 base = siphash13_128(0, 0xE207DE9EB6020399ULL, m);
    EXPECT_NE(base.low, siphash13_64(0, 0xE207DE9EB6020399ULL, m));
    for (std::size_t i = 0; i < m.size(); ++i) {
        // A fresh copy each time, so that exactly one bit differs from the base message.
        auto changed = m;
        changed[i] ^= 0x01;
        EXPECT_NE(siphash13_128(0, 0xE207DE9EB6020399ULL, changed), base) << "byte " << i;
    }
}

}  // namespace
}  // namespace mivo
