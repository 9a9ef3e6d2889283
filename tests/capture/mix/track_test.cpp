/*
 * Checks how a track places samples by absolute frame position and accounts for what is missing. A
 * store that begins past the current end books the distance as start, moved or hole frames.
 * Trimming raises the start and cutting lowers the end, so the tests read back single frames and
 * counters after such steps. The last two tests cover the text made from gap counters and the
 * level totals turned into decibels.
 */
#include "capture/mix/track.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace mivo::mix {
namespace {

std::vector<float> ones(std::size_t n, float v = 1.0f) { return std::vector<float>(n, v); }

TEST(Track, FirstAudioLateCountsAsStartNotHole) {
    Track t;
    auto s = ones(480);
    t.store(96'000, s);
    EXPECT_EQ(t.gaps.start_frames, 96'000u);
    EXPECT_EQ(t.gaps.hole_count, 0u);
    EXPECT_EQ(t.filled, 96'000u);
    EXPECT_EQ(t.end, 96'480u);
    EXPECT_EQ(t.pushes, 1u);
    EXPECT_EQ(t.at(95'999), 0.0f);
    EXPECT_EQ(t.at(96'000), 1.0f);
}

TEST(Track, GapWithAllowanceSplitsIntoMovedAndHole) {
    Track t;
    auto s = ones(480);
    t.store(0, s);
    t.allowance = 1'000;
    // The track ends at 480 and this store begins at 5280, so 4800 frames are missing: the
    // allowance takes 1000 as moved and the other 3800 become one hole.
    t.store(480 + 4'800, s);
    EXPECT_EQ(t.gaps.moved_frames, 1'000u);
    EXPECT_EQ(t.gaps.hole_count, 1u);
    EXPECT_EQ(t.gaps.hole_frames, 3'800u);
    EXPECT_EQ(t.gaps.longest_hole, 3'800u);
    EXPECT_EQ(t.filled, 3'800u);
    EXPECT_FALSE(t.allowance.has_value()) << "a store consumes the allowance";
    // The gap reads as silence.
    EXPECT_EQ(t.at(480), 0.0f);
    EXPECT_EQ(t.at(480 + 4'799), 0.0f);
}

TEST(Track, OverlapOverwritesAndPacketsBeforeStartStoreNothing) {
    Track t;
    auto a = ones(960, 0.5f);
    auto b = ones(480, -0.25f);
    t.store(0, a);
    t.store(240, b);
    EXPECT_EQ(t.at(239), 0.5f);
    EXPECT_EQ(t.at(240), -0.25f);
    EXPECT_EQ(t.at(719), -0.25f);
    EXPECT_EQ(t.at(720), 0.5f);
    EXPECT_EQ(t.end, 960u);
    t.trim_below(960);
    t.store(0, b);  // wholly before start: counted as a push, levels counted, nothing stored
    EXPECT_EQ(t.pushes, 3u);
    EXPECT_EQ(t.end, 960u);
    // Levels count the samples handed in, including those that overlap or are dropped, so the
    // total is 1920 while the end stays at 960.
    EXPECT_EQ(t.levels->totals().sample_count, 960u + 480u + 480u);
    // Frames 900 to 959 fall away and 960 to 1379 are written.
    t.store(900, b);  // partly before start: the part from start on is kept
    EXPECT_EQ(t.end, 1'380u);
    EXPECT_EQ(t.at(960), -0.25f);
    EXPECT_EQ(t.start(), 960u);
}

// A cut drops what lies from its position on, and a gap stored after it starts there; it never
// reaches below what was already taken out for the file.
TEST(Track, CutFromDropsTheTailButNothingBelowTheStart) {
    Track t;
    auto s = ones(4'800);
    t.store(0, s);
    t.trim_below(1'000);
    t.cut_from(3'000);
    EXPECT_EQ(t.end, 3'000u);
    EXPECT_EQ(t.at(2'999), 1.0f);
    EXPECT_EQ(t.at(3'000), 0.0f);
    auto two = ones(480, 2.0f);
    t.store(4'000, two);
    EXPECT_EQ(t.gaps.hole_count, 1u);
    EXPECT_EQ(t.gaps.hole_frames, 1'000u) << "the gap begins at the cut";
    EXPECT_EQ(t.at(3'500), 0.0f) << "the dropped tail stays silence";
    EXPECT_EQ(t.at(4'000), 2.0f);
    // The cut is clamped to the start, 1000, which leaves the track empty.
    t.cut_from(0);
    EXPECT_EQ(t.end, 1'000u) << "what the file holds stays";
    t.cut_from(5'000);
    EXPECT_EQ(t.end, 1'000u) << "a cut past the end changes nothing";
}

TEST(Track, EmptyStoreChangesNothing) {
    Track t;
    t.allowance = 5;
    t.store(100, {});
    EXPECT_EQ(t.pushes, 0u);
    EXPECT_EQ(t.end, 0u);
    EXPECT_TRUE(t.allowance.has_value());
}

TEST(Track, CopyOutReadsSilenceOutsideTheBuffer) {
    Track t;
    auto s = ones(10, 2.0f);
    t.store(100, s);
    t.trim_below(104);
    // The 9.0 filler shows which slots copy_out writes: with a stride of 2 it sets only the even
    // ones, zeros included.
    std::vector<float> out(2 * 20, 9.0f);
    t.copy_out(95, out.data(), 20, 2);
    for (int i = 0; i < 20; ++i) {
        const std::uint64_t pos = 95 + i;
        EXPECT_EQ(out[2 * i], (pos >= 104 && pos < 110) ? 2.0f : 0.0f) << pos;
        EXPECT_EQ(out[2 * i + 1], 9.0f) << "the other channel is untouched";
    }
}

struct ReportCase {
    GapStats g;
    const char* want;
};

TEST(Track, HalfGapReport) {
    // The text assumes 48 frames per millisecond: 24000 read as 0.50s and 19200 as 400ms. Parts
    // that are zero are left out.
    const ReportCase cases[] = {
        {{}, ""},
        {{.start_frames = 48'000}, "start 1.00s"},
        {{.hole_frames = 24'000, .longest_hole = 19'200, .hole_count = 2}, "2 holes 0.50s, worst 400ms"},
        {{.start_frames = 4'800, .hole_frames = 960, .longest_hole = 960, .end_frames = 144'000,
          .moved_frames = 9'600, .hole_count = 1},
         "start 0.10s \u00b7 1 holes 0.02s, worst 20ms \u00b7 end 3.00s \u00b7 moved 0.20s"},
        {{.moved_frames = 480}, "moved 0.01s"},
    };
    for (const auto& c : cases) EXPECT_EQ(half_gap_report(c.g), c.want);
}

TEST(TrackLevels, TotalsAndDecibels) {
    TotalsOnlyLevels lv;
    std::vector<float> loud(48'000, 0.5f);
    lv.count(0, loud);
    std::vector<float> zero(48'000, 0.0f);
    lv.count(48'000, zero);
    auto t = lv.totals();
    EXPECT_EQ(t.sample_count, 96'000u);
    EXPECT_EQ(t.sound_seconds, 1u) << "an all-zero second has no sound";
    EXPECT_FLOAT_EQ(t.peak, 0.5f);
    EXPECT_NEAR(peak_db(t), -6.0206f, 1e-3);
    // Half the samples have a square of 0.25 and half of 0, so the mean square is 0.125; the
    // silent second lowers the mean but not the peak.
    EXPECT_NEAR(mean_db(t), 20 * std::log10(std::sqrt(0.125)), 1e-3);
    // Zero has no finite logarithm, so no samples or no peak gives the floor of -120.
    EXPECT_EQ(mean_db(LevelTotals{}), -120.0f);
    EXPECT_EQ(peak_db(LevelTotals{.sample_count = 5}), -120.0f);
}

}  // namespace
}  // namespace mivo::mix
