/*
 * Computes SipHash in two stages: absorb mixes the key and the message into four 64-bit words,
 * then sip64 or sip128 runs the closing rounds and folds the words together. The round counts are
 * template arguments, so each public function is a fixed instantiation of the same code. The
 * constants and the order of the steps belong to the algorithm; changing either gives a different
 * hash.
 */
#include "core/runtime/siphash.hpp"

#include <bit>

namespace mivo {
namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    // Built byte by byte from the top, so the result does not depend on the host's byte order and
    // `p` needs no alignment.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Runs the compression over the whole message (with the final length block)
// and leaves the state ready for finalisation.
template <int CompressionRounds>
SipState absorb(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes, bool wide) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    if (wide) s.v1 ^= 0xee;

    const std::size_t whole = bytes.size() - bytes.size() % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        const std::uint64_t m = load_le64(bytes.data() + i);
        s.v3 ^= m;
        for (int r = 0; r < CompressionRounds; ++r) s.round();
        s.v0 ^= m;
    }
    // The top byte holds the length modulo 256 and the 0 to 7 leftover bytes fill the low end, so
    // even an empty message absorbs one block. For 11 bytes, bytes 8 to 10 go to shifts 0, 8 and
    // 16, and the 11 to shift 56.
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
    for (std::size_t i = whole; i < bytes.size(); ++i) last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
    s.v3 ^= last;
    for (int r = 0; r < CompressionRounds; ++r) s.round();
    s.v0 ^= last;
    return s;
}

template <int C, int D>
std::uint64_t sip64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
    SipState s = absorb<C>(k0, k1, bytes, false);
    s.v2 ^= 0xff;
    for (int r = 0; r < D; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template <int C, int D>
Hash128 sip128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
    SipState s = absorb<C>(k0, k1, bytes, true);
    Hash128 out;
    s.v2 ^= 0xee;
    for (int r = 0; r < D; ++r) s.round();
    out.low = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    // The second word continues from the state that gave the first, so `low` must be taken before
    // this line changes it.
    s.v1 ^= 0xdd;
    for (int r = 0; r < D; ++r) s.round();
    out.high = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    return out;
}

}  // namespace

std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
    return sip64<1, 3>(k0, k1, bytes);
}
Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
    return sip128<1, 3>(k0, k1, bytes);
}
std::uint64_t siphash24_64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
    return sip64<2, 4>(k0, k1, bytes);
}
Hash128 siphash24_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
    return sip128<2, 4>(k0, k1, bytes);
}

}  // namespace mivo
