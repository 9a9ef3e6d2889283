// Level statistics of a track: one-second windows, the dBFS histogram and the speech snapshot.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "capture/mix/track.hpp"
#include "capture/session/session_levels.hpp"
#include "capture/session/track_levels.hpp"

namespace mivo::capture {
namespace {

// Feeds `total` samples of `value` in packets of `packet` samples from position 0.
void feed(LevelTrack& t, float value, std::size_t packet, std::size_t total, std::uint64_t at = 0) {
    // packet has to be above zero, or done would never move. at shifts the positions, so a second
    // call can carry on where the first ended; the last packet is shorter when packet does not
    // divide total.
    std::vector<float> buf(packet, value);
    std::size_t done = 0;
    while (done < total) {
        const std::size_t n = std::min(packet, total - done);
        track_levels_add(t, at + done, std::span<const float>(buf.data(), n));
        done += n;
    }
}

std::size_t histogram_total(const LevelTrack& t) {
    std::size_t n = 0;
    for (auto c : t.histogram) n += c;
    return n;
}

struct WindowCase {
    std::size_t packet;
    std::size_t packets;
    std::uint32_t windows;       // closed windows expected
    std::uint64_t left_in_window;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.packet << "x" << c.packets; }

class SessionLevelWindows : public ::testing::TestWithParam<WindowCase> {};

// A second is 48 000 samples, and the window is only tested at the end of a packet. With packets
// of 1024, 46 give 47 104 and leave it open, the 47th brings 48 128 and closes it with all its
// samples, and the 48th starts the next at 0 + 1024.
TEST_P(SessionLevelWindows, WindowClosesAtFirstPacketBoundaryPastOneSecond) {
    const WindowCase c = GetParam();
    LevelTrack t;
    feed(t, 0.5f, c.packet, c.packet * c.packets);
    EXPECT_EQ(t.sound_seconds, c.windows);
    EXPECT_EQ(histogram_total(t), c.windows);
    EXPECT_EQ(t.window_samples, c.left_in_window);
    EXPECT_EQ(t.pushes, c.packets);
    EXPECT_EQ(t.sample_count, c.packet * c.packets);
}

INSTANTIATE_TEST_SUITE_P(Session, SessionLevelWindows,
                         ::testing::Values(WindowCase{480, 100, 1, 0}, WindowCase{480, 99, 0, 47'520},
                                           WindowCase{1000, 48, 1, 0},
                                           // the 47th packet closes a window of 48 128 samples; nothing carries over
                                           WindowCase{1024, 47, 1, 0}, WindowCase{1024, 46, 0, 47'104},
                                           WindowCase{1024, 48, 1, 1024}));

struct BinCase {
    double rms;
    std::size_t bin;
};
void PrintTo(const BinCase& c, std::ostream* os) { *os << c.rms; }

class SessionLevelBins : public ::testing::TestWithParam<BinCase> {};

// The bin is the level in dBFS plus 120, rounded to the nearest whole number and held within 0 to
// 120. An rms of 0.5 is -6.02 dB, so 113.98 goes to 114; cutting off the fraction would give 113.
TEST_P(SessionLevelBins, RmsToWholeDecibelBin) { EXPECT_EQ(level_bin(GetParam().rms), GetParam().bin); }

INSTANTIATE_TEST_SUITE_P(Session, SessionLevelBins,
                         ::testing::Values(BinCase{1.0, 120}, BinCase{0.001, 60}, BinCase{1e-7, 0},
                                           BinCase{1e-9, 0},  // at or below the single-precision 1e-9
                                           BinCase{2.0, 120},  // above full scale is clamped
                                           BinCase{std::numeric_limits<double>::infinity(), 120},
                                           BinCase{0.5, 114},       // -6.02 dB
                                           BinCase{0.0562341, 95},  // -25.000 dB
                                           BinCase{0.1, 100}, BinCase{1e-6, 0},
                                           BinCase{1.1e-6, 1}));  // -119.17 dB

TEST(SessionTrackLevels, FullScaleSquareWaveIsZeroDbfs) {
    LevelTrack t;
    std::vector<float> sq(480);
    for (std::size_t i = 0; i < sq.size(); ++i) sq[i] = (i / 24) % 2 ? 1.0f : -1.0f;
    for (int k = 0; k < 100; ++k) track_levels_add(t, k * 480u, sq);
    EXPECT_EQ(t.histogram[120], 1u);
    EXPECT_EQ(t.peak, 1.0f);
    EXPECT_DOUBLE_EQ(t.sum_squares, 48'000.0);
}

// Silence still moves the window along; otherwise these zeros would be averaged into the next
// second.
TEST(SessionTrackLevels, SilentSecondCountsNowhere) {
    LevelTrack t;
    feed(t, 0.0f, 480, 48'000);
    EXPECT_EQ(t.sound_seconds, 0u);
    EXPECT_EQ(histogram_total(t), 0u);
    EXPECT_EQ(t.last_sound_end, 0u);
    EXPECT_EQ(t.window_samples, 0u);  // the window closed all the same
}

// 9 600 of 48 000 samples are exact zeros, a share of 20 %. That keeps the window out of the
// histogram, while the sound in it still counts as a second. The next test has 10 % and stays in,
// so the limit lies between the two.
TEST(SessionTrackLevels, TwentyPercentZerosCountSoundButNotHistogram) {
    LevelTrack t;
    feed(t, 0.0f, 480, 9'600);
    feed(t, 0.3f, 480, 38'400, 9'600);
    EXPECT_EQ(t.sound_seconds, 1u);
    EXPECT_EQ(histogram_total(t), 0u);
}

TEST(SessionTrackLevels, TenPercentZerosStillInHistogram) {
    LevelTrack t;
    feed(t, 0.0f, 480, 4'800);
    feed(t, 0.1f, 480, 43'200, 4'800);
    EXPECT_EQ(histogram_total(t), 1u);
    // rms = 0.1 * sqrt(0.9) = 0.0949 -> -20.46 dB
    EXPECT_EQ(t.histogram[100], 1u);
}

TEST(SessionTrackLevels, EmptyPacketChangesNothing) {
    LevelTrack t;
    track_levels_add(t, 500, std::span<const float>());
    EXPECT_EQ(t.pushes, 0u);
    EXPECT_FALSE(t.started);
}

TEST(SessionTrackLevels, FirstPositionAndHeardFromMark) {
    LevelTrack t;
    feed(t, 0.0f, 480, 480, 96'000);  // first packet silent
    EXPECT_TRUE(t.started);
    EXPECT_EQ(t.first_position, 96'000u);
    EXPECT_EQ(t.heard_from, 96'000u);
    feed(t, 0.2f, 480, 480, 96'480);
    EXPECT_EQ(t.last_sound_end, 96'960u);
    EXPECT_EQ(t.first_position, 96'000u);  // only the first packet sets it
    // A packet wholly before the last sound still counts its levels.
    feed(t, 0.2f, 480, 480, 0);
    // The late packet ends at 480; the mark only moves forward.
    EXPECT_EQ(t.last_sound_end, 96'960u);
    EXPECT_EQ(t.pushes, 3u);
}

// Non-finite samples: NaN counts as an exact zero and adds no energy; infinity is loud.
TEST(SessionTrackLevels, NanSampleDoesNotPoisonEnergy) {
    LevelTrack t;
    std::vector<float> p(480, 0.25f);
    // One NaN in 480 samples is 0.2 % zeros, low enough for the window to reach the histogram. A
    // single NaN added to the energy would turn every later sum into NaN.
    p[7] = std::numeric_limits<float>::quiet_NaN();
    for (int k = 0; k < 100; ++k) track_levels_add(t, k * 480u, p);
    EXPECT_TRUE(std::isfinite(t.sum_squares));
    EXPECT_EQ(t.window_samples, 0u);
    EXPECT_EQ(t.sound_seconds, 1u);
    EXPECT_EQ(histogram_total(t), 1u);
    EXPECT_EQ(t.peak, 0.25f);
    // A packet of NaN alone holds no sound.
    std::vector<float> nan(480, std::numeric_limits<float>::quiet_NaN());
    track_levels_add(t, 48'000, nan);
    EXPECT_EQ(t.last_sound_end, 48'000u);
    EXPECT_EQ(t.window_zeros, 480u);
}

TEST(SessionTrackLevels, InfiniteSampleIsFullScaleBin) {
    LevelTrack t;
    std::vector<float> p(480, 0.01f);
    // One infinite sample makes the window's rms infinite, which the bin clamps to full scale.
    p[0] = std::numeric_limits<float>::infinity();
    for (int k = 0; k < 100; ++k) track_levels_add(t, k * 480u, p);
    EXPECT_EQ(t.histogram[120], 1u);
    EXPECT_EQ(t.sound_seconds, 1u);
}

TEST(SessionTrackLevels, CountersSaturate) {
    LevelTrack t;
    // Preset to the top, so that a single further window at -20 dBFS would wrap both counters to 0
    // if they did not saturate.
    t.histogram[100] = std::numeric_limits<std::uint32_t>::max();
    t.sound_seconds = std::numeric_limits<std::uint32_t>::max();
    feed(t, 0.1f, 480, 48'000);
    EXPECT_EQ(t.histogram[100], std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(t.sound_seconds, std::numeric_limits<std::uint32_t>::max());
}

struct SnapCase {
    const char* name;
    std::vector<std::pair<std::size_t, std::uint32_t>> bins;
    // In order: speech level and floor in dBFS, then the count of loud seconds. A speech level of
    // -120 with 0 seconds means no second stood out from the floor.
    LevelSnapshot want;
};
void PrintTo(const SnapCase& c, std::ostream* os) { *os << c.name; }

class SessionLevelSnapshot : public ::testing::TestWithParam<SnapCase> {};

TEST_P(SessionLevelSnapshot, SpeechLevelFloorAndSeconds) {
    LevelTrack t;
    for (auto [b, n] : GetParam().bins) t.histogram[b] += n;
    EXPECT_EQ(level_snapshot(t), GetParam().want);
}

// Ten seconds at bin 40, then one each in bins 60 to 69. All ten later ones are loud, the target
// is min(10, 9 + 1) = 10, and the tenth lies in bin 69: 69 - 120 = -51.
std::vector<std::pair<std::size_t, std::uint32_t>> floor_and_spread() {
    std::vector<std::pair<std::size_t, std::uint32_t>> v{{40, 10}};
    for (std::size_t b = 60; b <= 69; ++b) v.push_back({b, 1});
    return v;
}

// In the filled rows the floor is the lowest filled bin, and a second is loud from 15 bins above
// it. A floor at 106 would need bin 121, which does not exist, so even full scale counts as no
// speech there; at 105, bin 120 just qualifies. In saturated_counts the loud seconds add up to
// five more than 32 bits hold and are held at the maximum.
INSTANTIATE_TEST_SUITE_P(
    Session, SessionLevelSnapshot,
    ::testing::Values(
        SnapCase{"empty", {}, {-120, -120, 0}},
        SnapCase{"floor_only", {{40, 5}}, {-120, -80, 0}},
        SnapCase{"floor_and_spread", floor_and_spread(), {-51, -80, 10}},
        SnapCase{"floor_at_106", {{106, 3}, {120, 9}}, {-120, -14, 0}},
        SnapCase{"floor_at_105_edge", {{105, 3}, {120, 9}}, {0, -15, 9}},
        SnapCase{"just_below_15_db", {{50, 1}, {64, 40}}, {-120, -70, 0}},
        SnapCase{"exactly_15_db", {{50, 1}, {65, 40}}, {-55, -70, 40}},
        // loud = 20, target = min(20, 18 + 1) = 19: the 19th loud second lies in bin 90.
        SnapCase{"ninetieth_percentile", {{30, 2}, {80, 18}, {90, 2}}, {-30, -90, 20}},
        SnapCase{"bin_zero_floor", {{0, 1}, {15, 1}}, {-105, -120, 1}},
        SnapCase{"saturated_counts",
                 {{10, 1}, {100, std::numeric_limits<std::uint32_t>::max()}, {110, 5}},
                 {-20, -110, std::numeric_limits<std::uint32_t>::max()}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionTrackLevels, SnapshotFromFedAudio) {
    LevelTrack t;
    feed(t, 0.0001f, 480, 48'000 * 10);          // 10 s at -80 dBFS
    feed(t, 0.1f, 480, 48'000 * 5, 480'000);     // 5 s at -20 dBFS
    EXPECT_EQ(level_snapshot(t), (LevelSnapshot{-20, -80, 5}));
}

TEST(SessionTrackLevels, RebuildClearsHistogramAndSavesMicFirstValues) {
    LevelTrack mic;
    // One window of 48 000 closes and 480 samples stay open, so the rebuild has both a histogram
    // entry and a partial window to drop.
    feed(mic, 0.1f, 480, 48'480, 960);
    const double energy = mic.sum_squares;
    // With true the first values are put aside and started is cleared, so the next packet sets new
    // ones; totals such as sound_seconds and sum_squares run on.
    track_levels_rebuilt(mic, true);
    EXPECT_EQ(histogram_total(mic), 0u);
    EXPECT_EQ(mic.window_samples, 0u);
    EXPECT_EQ(mic.sound_seconds, 1u);
    EXPECT_EQ(mic.sum_squares, energy);
    EXPECT_FALSE(mic.started);
    EXPECT_EQ(mic.saved_first, (SavedFirstValues{true, 960, 960}));
    // A second rebuild before the watchdog took them keeps the first saved values.
    feed(mic, 0.1f, 480, 480, 200'000);
    EXPECT_EQ(mic.first_position, 200'000u);
    EXPECT_EQ(mic.heard_from, 200'000u);  // max(position, last sound end)
    track_levels_rebuilt(mic, true);
    const SavedFirstValues saved = take_saved_first_values(mic);
    EXPECT_EQ(saved, (SavedFirstValues{true, 960, 960}));
    EXPECT_FALSE(mic.saved_first.present);
    // Brings back 960, the position from before both rebuilds, not the 200 000 of the audio
    // between them.
    restore_first_values(mic, saved);
    EXPECT_TRUE(mic.started);
    EXPECT_EQ(mic.first_position, 960u);

    LevelTrack sys;
    feed(sys, 0.1f, 480, 480, 4'800);
    track_levels_rebuilt(sys, false);
    EXPECT_TRUE(sys.started);  // the meeting's sound keeps its first values
    EXPECT_FALSE(sys.saved_first.present);
}

// Nothing had started, so nothing is saved; restoring it must not mark the track as started.
TEST(SessionTrackLevels, RebuildBeforeAnyMicAudioRestoresNothing) {
    LevelTrack mic;
    track_levels_rebuilt(mic, true);
    const SavedFirstValues saved = take_saved_first_values(mic);
    EXPECT_FALSE(saved.present);
    restore_first_values(mic, saved);
    EXPECT_FALSE(mic.started);
}

// The mixer's track counts every stored packet into the plugged-in level track, including
// packets that lie wholly before the stored audio.
TEST(SessionTrackLevels, MixerTrackFeedsPluggedLevelTrack) {
    mix::Track track;
    track.levels = make_session_levels();
    std::vector<float> p(480, 0.1f);
    for (int k = 0; k < 100; ++k) track.store(k * 480u, p);
    track.trim_below(48'000);
    // Ends at 480, well below the trim point of 48 000, yet it is counted: 100 + 1 = 101 packets.
    // The empty one after it is not.
    track.store(0, p);
    track.store(48'000, std::span<const float>());
    const LevelTrack* levels = level_track_of(track.levels.get());
    ASSERT_NE(levels, nullptr);
    EXPECT_EQ(levels->pushes, 101u);
    EXPECT_EQ(levels->histogram[100], 1u);
    EXPECT_EQ(level_snapshot(*levels).floor_db, -20.0f);
    const mix::LevelTotals totals = track.levels->totals();
    EXPECT_EQ(totals.sample_count, 48'480u);
    EXPECT_EQ(totals.sound_seconds, 1u);
    EXPECT_FLOAT_EQ(totals.peak, 0.1f);

    mix::Track plain;
    // A track with no levels plugged in gives null, so callers must test the pointer before
    // reading through it.
    EXPECT_EQ(level_track_of(plain.levels.get()), nullptr);
}

}  // namespace
}  // namespace mivo::capture
