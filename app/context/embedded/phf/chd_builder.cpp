/*
 * Builds a minimal perfect hash, in which each of n keys gets its own slot among n, reachable from
 * one hash key and a displacement pair per bucket. Keys are hashed into buckets, and for each
 * bucket pairs are tried until its keys all land on free slots. If a bucket cannot be placed, the
 * attempt is dropped and the next hash key from a fixed sequence is tried.
 */
#include "app/context/embedded/phf/chd_builder.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>

namespace mivo::ui {
namespace {

constexpr std::size_t kKeysPerBucket = 5;
constexpr int kHashKeyAttempts = 4096;

// splitmix64: a fixed sequence of candidate hash keys.
struct KeySequence {
    std::uint64_t state = 0x6d69766f2d756921ULL;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
};

std::optional<ChdTable> try_hash_key(std::span<const std::string_view> keys, std::uint64_t hash_key) {
    const auto n = static_cast<std::uint32_t>(keys.size());
    // Rounds up: 11 keys make (11 + 4) / 5 = 3 buckets, about five keys each.
    const std::size_t bucket_count = (keys.size() + kKeysPerBucket - 1) / kKeysPerBucket;

    std::vector<PhfHashes> hashes;
    hashes.reserve(keys.size());
    for (std::string_view k : keys) hashes.push_back(phf_hashes(k, hash_key));

    std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
    for (std::uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);

    std::vector<std::size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Large buckets are the hardest to fit, so they go first, while most slots are free. The
    // stable sort keeps equal sizes in bucket order, so the outcome does not depend on the sort's
    // implementation.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    // No key index can equal this mark, since build_chd refuses sets of UINT32_MAX keys or more.
    constexpr std::uint32_t kEmpty = UINT32_MAX;
    ChdTable table;
    table.hash_key = hash_key;
    table.displacements.assign(bucket_count, Displacement{});
    table.slot_keys.assign(n, kEmpty);

    // trial[slot] == generation marks a slot taken by the pair being tried.
    std::vector<std::uint64_t> trial(n, 0);
    std::uint64_t generation = 0;
    std::vector<std::uint32_t> placed;

    for (std::size_t b : order) {
        const auto& bucket = buckets[b];
        bool found = false;
        for (std::uint32_t d1 = 0; d1 < n && !found; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !found; ++d2) {
                // A new number voids the marks of the pair before without clearing trial. The
                // first is 1, so the initial zeros mark nothing.
                ++generation;
                placed.clear();
                bool fits = true;
                for (std::uint32_t key : bucket) {
                    const std::uint32_t slot = phf_displace(hashes[key], Displacement{d1, d2}, n);
                    // The slot is lost if an earlier bucket owns it or another key of this bucket
                    // took it under the same pair.
                    if (table.slot_keys[slot] != kEmpty || trial[slot] == generation) {
                        fits = false;
                        break;
                    }
                    trial[slot] = generation;
                    placed.push_back(slot);
                }
                if (!fits) continue;
                table.displacements[b] = Displacement{d1, d2};
                // placed[i] is the slot of bucket[i]. The table is written only once the whole
                // bucket fits, so a failed pair leaves nothing to undo.
                for (std::size_t i = 0; i < bucket.size(); ++i) table.slot_keys[placed[i]] = bucket[i];
                found = true;
            }
        }
        if (!found) return std::nullopt;
    }
    return table;
}

}  // namespace

Result<ChdTable> build_chd(std::span<const std::string_view> keys) {
    if (keys.size() >= UINT32_MAX) return fail("The table has too many keys for a 32-bit perfect hash.");
    std::set<std::string_view> seen;
    for (std::string_view k : keys) {
        // Equal keys hash alike under every hash key and could never get separate slots, so they
        // are refused before the search.
        if (!seen.insert(k).second) return fail("The key \"" + std::string(k) + "\" appears twice.");
    }

    KeySequence sequence;
    // No keys means no buckets and no slots, just a hash key.
    if (keys.empty()) return ChdTable{sequence.next(), {}, {}};
    for (int attempt = 0; attempt < kHashKeyAttempts; ++attempt) {
        if (auto table = try_hash_key(keys, sequence.next())) return std::move(*table);
    }
    return fail("No perfect hash was found for the key set.");
}

}  // namespace mivo::ui
