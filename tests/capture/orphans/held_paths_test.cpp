// Held recording paths and the small list services of the scan.
#include "capture/orphans/held_paths.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "capture/orphans/list_services.hpp"

namespace mivo::orphans {
namespace {

TEST(HeldPaths, HeldTwiceReleasedOnceStaysHeldOnce) {
    HeldList list;
    {
        HeldPath a = hold_path(list, "/r/a.ogg");
        {
            HeldPath b = hold_path(list, "/r/a.ogg");
            // The same path is listed once per guard, so the end of the inner hold leaves the
            // outer one in place.
            EXPECT_EQ(held_snapshot(list).size(), 2u);
        }
        EXPECT_EQ(held_snapshot(list), std::vector<std::string>{"/r/a.ogg"});
    }
    EXPECT_TRUE(held_snapshot(list).empty());
}

TEST(HeldPaths, ReleaseComparesBytesAndKeepsOrder) {
    HeldList list;
    HeldPath a = hold_path(list, "/r/a.ogg");
    HeldPath b = hold_path(list, "/r/b.ogg");
    HeldPath c = hold_path(list, "/r/c.ogg");
    // A path that differs only in case matches nothing, and releasing one that was not held
    // changes nothing.
    release_path(list, "/r/B.ogg");
    release_path(list, "/r/never.ogg");
    EXPECT_EQ(held_snapshot(list).size(), 3u);
    release_path(list, "/r/b.ogg");
    EXPECT_EQ(held_snapshot(list), (std::vector<std::string>{"/r/a.ogg", "/r/c.ogg"}));
}

TEST(HeldPaths, PoisonedListChangesNothingAndSnapshotsEmpty) {
    HeldList list;
    HeldPath a = hold_path(list, "/r/a.ogg");
    try {
        // The guard g is destroyed while the exception unwinds, and that leaves the list poisoned.
        auto g = list.lock();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(held_snapshot(list).empty());
    HeldPath b = hold_path(list, "/r/b.ogg");  // a guard all the same
    EXPECT_EQ(b.path(), "/r/b.ogg");
    // The poisoned list ignores this release, as it ignored the hold of b.ogg, so only a.ogg is
    // there once the poison is cleared.
    release_path(list, "/r/a.ogg");
    list.clear_poison();
    EXPECT_EQ(held_snapshot(list), std::vector<std::string>{"/r/a.ogg"});
}

TEST(ListServices, ReasonCountsSkipZeroes) {
    const std::vector<std::pair<std::string_view, std::uint32_t>> pairs = {
        {"another rebuild ran", 0}, {"paused", 2}, {"x", 0}, {"y", 0}, {"waiting between tries", 1}};
    // Zero counts drop out and the rest keep their input order.
    EXPECT_EQ(summarize_reason_counts(pairs), (std::vector<std::string>{"2 paused", "1 waiting between tries"}));
    EXPECT_EQ(summarize_reason_counts({{"paused", 3}}), std::vector<std::string>{"3 paused"});
}

TEST(ListServices, StemsAndNames) {
    // A path ending in a slash has no file name and is skipped.
    EXPECT_EQ(held_file_names({"/r/a.ogg", "/r/", "b.ogg"}), (std::vector<std::string>{"a.ogg", "b.ogg"}));
    // Only the last extension is cut, so a.b.ogg gives a.b, while .ogg counts as a name without
    // extension. The stem x is excluded by the second argument, and the name with byte FF, which
    // is not valid UTF-8, is skipped.
    EXPECT_EQ(file_stems_not_in({"/r/a.b.ogg", "/r/.ogg", "/r/x.ogg", "/r/bad\xFF.ogg"}, {"x"}),
              (std::vector<std::string>{"a.b", ".ogg"}));
    std::vector<records::OrphanFile> files(3);
    files[0].name = "a";
    files[0].sealed = true;
    files[1].name = "b";
    files[2].name = "c";
    files[2].sealed = true;
    EXPECT_EQ(complete_orphan_names(files), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace mivo::orphans
