// The hash-and-displace perfect-hash index used by the embedded UI tables.
//
// A key's bytes are hashed with SipHash-1-3 (128-bit form, key words 0 and the
// table's hash key). The low word L and high word H give three numbers:
// g = upper 32 bits of L picks the displacement pair, f1 = lower 32 bits of L and
// f2 = lower 32 bits of H place the key at slot (d2 + f1 * d1 + f2) mod n, in
// wrapping 32-bit arithmetic. A table with no displacement pairs holds nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace mivo::ui {

struct Displacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
    friend bool operator==(const Displacement&, const Displacement&) = default;
};

struct PhfHashes {
    std::uint32_t g = 0;
    std::uint32_t f1 = 0;
    std::uint32_t f2 = 0;
};

PhfHashes phf_hashes(std::string_view key, std::uint64_t hash_key);

// The slot for hashes placed with one displacement pair in a table of `entries` slots (entries > 0).
std::uint32_t phf_displace(const PhfHashes& h, Displacement d, std::uint32_t entries);

// The only slot where `key` can live, or nothing for a table without pairs or entries.
// The caller still compares the slot's key with `key`.
std::optional<std::uint32_t> phf_slot(std::string_view key, std::uint64_t hash_key,
                                      std::span<const Displacement> displacements, std::size_t entries);

}  // namespace mivo::ui
