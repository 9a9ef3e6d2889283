// A 64-bit FNV-1a digest of a byte string, for tests that pin a writer's exact output without
// keeping the whole output in the test.
#pragma once
#include <cstdint>
#include <span>

namespace mivo::test_support {

inline std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace mivo::test_support
