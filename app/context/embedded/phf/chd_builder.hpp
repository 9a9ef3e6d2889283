// Builds a hash-and-displace (CHD) perfect-hash index for a fixed key set.
//
// Keys are spread over ceil(n / 5) buckets by g; the fullest buckets are placed
// first, each with the first displacement pair (d1, then d2, both below n) that
// puts all of its keys on free, distinct slots. When some bucket cannot be
// placed, the next hash key of a fixed pseudo-random sequence is tried, so the
// same key set always yields the same table.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/context/embedded/phf/phf_index.hpp"
#include "core/runtime/result.hpp"

namespace mivo::ui {

struct ChdTable {
    std::uint64_t hash_key = 0;
    std::vector<Displacement> displacements;
    // slot_keys[slot] = index into the key list of the key that lives in that slot.
    std::vector<std::uint32_t> slot_keys;
};

// Fails for duplicate keys, or when no hash key of the sequence works.
Result<ChdTable> build_chd(std::span<const std::string_view> keys);

}  // namespace mivo::ui
