// The perfect-hash index: placement of a known key set with its published hash
// key and pairs, and construction of new tables.
#include "app/context/embedded/phf/chd_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace mivo::ui {
namespace {

// The UI's release file set with the hash key and displacement pairs its table
// was built with: every key must land on its own slot.
TEST(PhfIndex, ReleaseKeySetLandsOnDistinctSlots) {
    const std::array<std::string_view, 28> keys{
        "/index.html", "/pill.html", "/card.html", "/helper.html",
        "/assets/main-C-zeY6WB.js", "/assets/core-KMzqlg0_.js", "/assets/bundle-Q-70eQR5.js",
        "/assets/pill-aNRmaj2u.js", "/assets/card-C13AUZHF.js", "/assets/helper-BmJ3I3tf.js",
        "/assets/prefs-NdRiYiFY.js", "/assets/event-OvF6tvE2.js", "/assets/offers-hb2BrPJF.js",
        "/assets/distribution-BLFH17ET.js", "/assets/main-DG6NDXR0.css", "/assets/pill-D71NeRuh.css",
        "/assets/card-Bew6FJaX.css", "/assets/helper-C-H8KdnT.css", "/assets/cal-BC76VZCp.webp",
        "/assets/cal-light-CgM74piV.webp", "/assets/sum-CkpYDrsE.webp", "/assets/sum-light-CeFAkPvi.webp",
        "/assets/desk-CPFQs967.webp", "/assets/desk-light-DIL7Dlq4.webp", "/assets/mcp-C8STSlRA.webp",
        "/assets/mcp-light-BdRNlhPa.webp", "/assets/dict-iphone-DBXS18gB.webp",
        "/assets/dict-android-CCmFFw1f.webp"};
    // Six pairs serve 28 keys, by the count the builder test expects: (28 + 4) / 5 = 6. Names,
    // hash key and pairs belong together; renaming one file changes its hash and can break the
    // placement.
    const std::array<Displacement, 6> pairs{{{27, 18}, {4, 13}, {1, 0}, {0, 4}, {0, 9}, {12, 10}}};
    constexpr std::uint64_t kHashKey = 0xE207DE9EB6020399ULL;

    std::vector<std::uint32_t> slots;
    for (std::string_view k : keys) {
        const auto slot = phf_slot(k, kHashKey, pairs, keys.size());
        ASSERT_TRUE(slot.has_value()) << k;
        slots.push_back(*slot);
    }
    // Sorted, slots that fill the table exactly read 0 to 27. A slot hit twice, as in 0, 1, 1, 3,
    // fails at index 2.
    std::sort(slots.begin(), slots.end());
    for (std::uint32_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], i) << "slot hit twice or missed";
}

TEST(PhfIndex, TableWithoutPairsHoldsNothing) {
    EXPECT_FALSE(phf_slot("/index.html", 1, {}, 0).has_value());
    const std::array<Displacement, 1> one{{{0, 0}}};
    // A pair alone is not enough: a table of length 0 has no slot to name.
    EXPECT_FALSE(phf_slot("/index.html", 1, one, 0).has_value());
}

std::vector<std::string> synthetic_keys(std::size_t n) {
    std::vector<std::string> keys;
    // 7919 and 100003 are prime and n stays far below 100003, so no name repeats; i = 13 gives
    // 102947 % 100003 = 2944.
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/file-" + std::to_string(i * 7919 % 100003) + ".js");
    return keys;
}

class ChdBuild : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChdBuild, EveryKeyIsFoundWithOneProbe) {
    const auto owned = synthetic_keys(GetParam());
    // The views borrow from `owned`, which must outlive them unchanged.
    const std::vector<std::string_view> keys(owned.begin(), owned.end());
    auto table = build_chd(keys);
    ASSERT_TRUE(table.has_value()) << table.error();

    // One pair per five keys, rounded up: 5 keys give 1, 6 give 2.
    EXPECT_EQ(table->displacements.size(), (keys.size() + 4) / 5);
    ASSERT_EQ(table->slot_keys.size(), keys.size());
    // With as many slots as keys, each holding a key in range and none twice, every key has a
    // place. The range is asserted first because k indexes `used` and `keys`.
    std::vector<bool> used(keys.size(), false);
    for (std::uint32_t slot = 0; slot < keys.size(); ++slot) {
        const std::uint32_t k = table->slot_keys[slot];
        ASSERT_LT(k, keys.size());
        EXPECT_FALSE(used[k]) << "key placed twice";
        used[k] = true;
        EXPECT_EQ(phf_slot(keys[k], table->hash_key, table->displacements, keys.size()), slot) << keys[k];
    }

    // The same keys must give the same table again, so the choice of hash key may not vary between
    // builds.
    auto again = build_chd(keys);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->hash_key, table->hash_key);
    EXPECT_EQ(again->displacements, table->displacements);
    EXPECT_EQ(again->slot_keys, table->slot_keys);
}

// 5 and 6 lie on either side of the step from one pair to two.
INSTANTIATE_TEST_SUITE_P(Sizes, ChdBuild, ::testing::Values(1, 2, 5, 6, 28, 29, 257, 1000));

TEST(ChdBuildErrors, DuplicateKeysAreRefused) {
    // Equal keys hash alike under every hash key, so no table could separate them and the build
    // has to fail.
    const std::array<std::string_view, 3> keys{"/a.js", "/b.js", "/a.js"};
    auto table = build_chd(keys);
    ASSERT_FALSE(table.has_value());
    EXPECT_NE(table.error().find("/a.js"), std::string::npos);
}

TEST(ChdBuildErrors, EmptyKeySetGivesAnEmptyIndex) {
    auto table = build_chd({});
    ASSERT_TRUE(table.has_value());
    EXPECT_TRUE(table->displacements.empty());
    EXPECT_TRUE(table->slot_keys.empty());
    // The empty table's own hash key and pairs must still be usable for a lookup, which finds
    // nothing.
    EXPECT_FALSE(phf_slot("/index.html", table->hash_key, table->displacements, 0).has_value());
}

}  // namespace
}  // namespace mivo::ui
