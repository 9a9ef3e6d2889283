/*
 * Turns a key into the one slot it could occupy: one hash number selects a displacement pair, and
 * the other two join that pair in a sum reduced to the table size.
 */
#include "app/context/embedded/phf/phf_index.hpp"

#include "core/runtime/siphash.hpp"

namespace mivo::ui {

PhfHashes phf_hashes(std::string_view key, std::uint64_t hash_key) {
    const Hash128 h = siphash13_128(0, hash_key, as_bytes(key));
    return PhfHashes{static_cast<std::uint32_t>(h.low >> 32), static_cast<std::uint32_t>(h.low),
                     static_cast<std::uint32_t>(h.high)};
}

std::uint32_t phf_displace(const PhfHashes& h, Displacement d, std::uint32_t entries) {
    // With d1 = 2, d2 = 3, f1 = 5, f2 = 7 and 6 entries, the sum is 20 and the slot is 2.
    const std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;  // unsigned: wraps modulo 2^32
    return mixed % entries;
}

std::optional<std::uint32_t> phf_slot(std::string_view key, std::uint64_t hash_key,
                                      std::span<const Displacement> displacements, std::size_t entries) {
    // Both sizes are divisors below, so zero must stop here; a count above 32 bits would be cut by
    // the cast.
    if (displacements.empty() || entries == 0 || entries > UINT32_MAX) return std::nullopt;
    const PhfHashes h = phf_hashes(key, hash_key);
    const Displacement d = displacements[h.g % displacements.size()];
    return phf_displace(h, d, static_cast<std::uint32_t>(entries));
}

}  // namespace mivo::ui
