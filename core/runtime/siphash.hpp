// SipHash with a 128-bit key, in its 64-bit and 128-bit output forms, for the
// round counts the program uses (1-3 for the UI table, 2-4 for checking against
// the reference vectors).
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace mivo {

// The 128-bit result as two words: `low` is the first finalisation output,
// `high` the second (their little-endian bytes, low first, are the digest bytes).
struct Hash128 {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    friend bool operator==(const Hash128&, const Hash128&) = default;
};

std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);
Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);
std::uint64_t siphash24_64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);
Hash128 siphash24_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace mivo
