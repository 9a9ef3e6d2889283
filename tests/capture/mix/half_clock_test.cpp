/*
 * Checks how packets from a capture device get their place in time: a device position and a stamp
 * go in, and 48 kHz samples with a start time in seconds come out. Some tests call the position
 * check or the resampler alone, others the whole placement, and one feeds two clocks into a mixer.
 * A HalfClock carries state from packet to packet, so the packets of a test must be given in order
 * to the same clock. Stamps count 100 ns units, so 100'000 is one 10 ms packet, and the virtual
 * clock moves only when a test advances it.
 */
#include "capture/mix/half_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cmath>
#include <limits>
#include <vector>

#include "capture/mix/mixer.hpp"
#include "core/runtime/clock.hpp"
#include "tests/capture/mix/fake_sink.hpp"
#include "tests/support/log_lines.hpp"

namespace mivo::mix {
namespace {

using capture::Half;

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Each sample's value is its own source position, so an output sample shows directly where it was
// read from. Floats hold these whole numbers exactly up to 2^24, far above what the tests reach.
std::vector<float> ramp(std::uint64_t from, std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(from + i);
    return v;
}

TEST(HalfClock, At44100ContiguousPacketsInterpolateAcrossTheBoundary) {
    VirtualClock vc;
    HalfClock c(44'100);
    const std::uint64_t now = boot_now_100ns(vc);
    auto a = place_packet_on_clock(c, vc, 0, ramp(0, 441), true, now, 0.0);
    // Output 478 reads position 439.16, between frames 439 and 440. Output 479 would read 440.08
    // and needs frame 441, which comes with the next packet, so the first packet gives 479 samples
    // and not 480.
    ASSERT_EQ(a.samples.size(), 479u);
    auto b = place_packet_on_clock(c, vc, 441, ramp(441, 441), true, now + 100'000, 0.0);
    ASSERT_EQ(b.samples.size(), 480u);
    // A ramp stays a ramp under linear interpolation: output k holds source position k·44100/48000.
    for (std::size_t k = 0; k < 479; ++k) ASSERT_NEAR(a.samples[k], k * 0.91875, 1e-3) << k;
    // The output index runs on from 479 instead of starting again at 0. The first sample here lies
    // at 440.08, between the last frame of the first packet and the first of the second, so it is
    // right only if the clock kept that last frame.
    for (std::size_t k = 0; k < 480; ++k) ASSERT_NEAR(b.samples[k], (479 + k) * 0.91875, 1e-3) << k;
    // The second block starts where the first ended, 479 samples on, and not at its own stamp,
    // which is 480 samples on.
    EXPECT_NEAR(b.time - a.time, 479.0 / 48'000, 1e-12);
    EXPECT_EQ(c.next_out, 959u);
}

TEST(HalfClock, At48000GoodStampsPassSamplesThroughUnchanged) {
    VirtualClock vc;
    HalfClock c(48'000);
    const std::uint64_t t0 = boot_now_100ns(vc);
    for (std::uint64_t k = 0; k < 100; ++k) {
        // The clock moves before the packet is placed, so each packet arrives 10 ms after its
        // stamp, as one does when its last frame has just been captured.
        vc.advance(10ms);
        auto in = ramp(k * 480, 480);
        auto out = place_packet_on_clock(c, vc, k * 480, in, true, t0 + k * 100'000, 0.0);
        ASSERT_EQ(out.samples, in);
        ASSERT_NEAR(out.time, (t0 + k * 100'000) / 1e7, 1e-9);
    }
    // Stamps that agree with the position must leave the drift correction off, since a correction
    // would resample and the exact comparison above would no longer hold.
    EXPECT_FALSE(c.drift_on);
    EXPECT_FALSE(c.map_set);
}

// One wrong stamp and the middle part of the warning it must cause.
struct StampCase {
    const char* name;
    double stamp_offset_s;  // the packet's stamp relative to the machine's clock
    const char* diag;
};

TEST(HalfClock, StampsFarFromTheMachineClockSwitchToPlacementByArrival) {
    const StampCase cases[] = {
        {"700 s in the past", -700.0, "a packet was placed -700.0s from the machine's clock"},
        {"20 s in the future", 20.0, "a packet was placed 20.0s from the machine's clock"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        VirtualClock vc;
        HalfClock c(48'000);
        const std::uint64_t now = boot_now_100ns(vc);
        // Added as doubles because the offset can be negative; 1e7 turns seconds into 100 ns
        // units.
        const std::uint64_t stamp = static_cast<std::uint64_t>(static_cast<double>(now) + tc.stamp_offset_s * 1e7);
        ::testing::internal::CaptureStderr();
        auto out = place_packet_on_clock(c, vc, 0, ramp(0, 480), true, stamp, 0.0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr(std::string("warning capture: ") + tc.diag +
                                   "; placing this stream by arrival from here"));
        EXPECT_TRUE(c.by_arrival);
        EXPECT_EQ(c.fallbacks, 1u);
        EXPECT_EQ(out.samples.size(), 480u);
        EXPECT_NEAR(out.time, now / 1e7, 1e-6) << "placed at its arrival";
        // Later packets keep following arrival even with the same bad stamps, without new diagnostics.
        vc.advance(10ms);
        ::testing::internal::CaptureStderr();
        // The stamp is as far off as before, but position and clock have both moved by 10 ms, so
        // the packet must land 0.01 s after the first. The fallback count stays at 1 because the
        // switch happens once per clock.
        auto next = place_packet_on_clock(c, vc, 480, ramp(480, 480), true, stamp + 100'000, 0.0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_NEAR(next.time, out.time + 0.01, 1e-6);
        EXPECT_EQ(c.fallbacks, 1u);
    }
}

TEST(HalfClock, ArrivalPlacementNeverGoesBackBeforeWhatWasGivenOut) {
    VirtualClock vc;
    HalfClock c(48'000);
    const std::uint64_t now = boot_now_100ns(vc);
    auto first = place_packet_on_clock(c, vc, 0, ramp(0, 480), true, now, 0.0);
    // A shift of 5 s would move the arrival back past the end of the first packet.
    ::testing::internal::CaptureStderr();
    // The stamp is 200 s ahead, which forces placement by arrival. The virtual clock has not moved
    // since the first packet, so even without the shift the arrival would fall on that packet's
    // start; the result must be its end, 10 ms later.
    auto out = place_packet_on_clock(c, vc, 480, ramp(480, 480), true, now + 2'000'000'000ULL, 5.0);
    ::testing::internal::GetCapturedStderr();
    EXPECT_NEAR(out.time, first.time + 0.01, 1e-6);
}

TEST(HalfClock, DevicePositionRunningBackwardsSwitchesToCounting) {
    VirtualClock vc;
    HalfClock c(48'000);
    const std::uint64_t t0 = boot_now_100ns(vc);
    EXPECT_EQ(place_packet_frames(c, 10'000, 480, true, t0), 10'000u);
    ::testing::internal::CaptureStderr();
    // 9'900 is 100 frames before the last position, so it is refused, and the packet goes right
    // after the previous one: 10'000 + 480.
    EXPECT_EQ(place_packet_frames(c, 9'900, 480, true, t0 + 100'000), 10'480u);
    EXPECT_EQ(mivo::test::without_log_times(::testing::internal::GetCapturedStderr()),
              "[mivo] info capture: the device position moved -100 frames over a packet of 480; counting frames instead\n");
    EXPECT_TRUE(c.counting);
    ::testing::internal::CaptureStderr();
    // The reported position no longer matters: the result is 10'480 + 480, although the device
    // says 50'000.
    EXPECT_EQ(place_packet_frames(c, 50'000, 480, true, t0 + 200'000), 10'960u) << "counting stays on";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

struct PositionCase {
    const char* name;
    std::uint64_t d1;
    std::uint64_t stamp1_offset;  // 100 ns after the first packet's stamp
    // A refused position turns counting on, and the packet then takes position 480, the end of the
    // first one.
    bool refused;
};

TEST(HalfClock, DevicePositionChecks) {
    // The lower limit is the packet's own 480 frames, so 479 already fails. The upper limit
    // follows the stamps: 960 frames in 20 ms is exactly 48 kHz, while 48'480 frames in 10 ms is
    // about a hundred times too many.
    const PositionCase cases[] = {
        {"moves by the packet", 480, 100'000, false},
        {"moves by more, within the clock", 960, 200'000, false},
        {"moves less than the packet", 479, 100'000, true},
        {"moves far more than the clock allows", 480 + 48'000, 100'000, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        VirtualClock vc;
        HalfClock c(48'000);
        const std::uint64_t t0 = boot_now_100ns(vc);
        place_packet_frames(c, 0, 480, true, t0);
        ::testing::internal::CaptureStderr();
        const std::uint64_t p = place_packet_frames(c, tc.d1, 480, true, t0 + tc.stamp1_offset);
        ::testing::internal::GetCapturedStderr();
        // The flag is needed beside the position, since 480 is the right answer both for the
        // accepted first row and for the refused ones.
        EXPECT_EQ(c.counting, tc.refused);
        EXPECT_EQ(p, tc.refused ? 480u : tc.d1);
    }
}

TEST(HalfClock, CountingCatchesUpWithTheClockWhenPacketsWentMissing) {
    VirtualClock vc;
    HalfClock c(48'000);
    const std::uint64_t t0 = boot_now_100ns(vc);
    place_packet_frames(c, 0, 480, true, t0);
    ::testing::internal::CaptureStderr();
    place_packet_frames(c, 0, 480, true, t0 + 100'000);  // refused: counting from here
    ::testing::internal::GetCapturedStderr();
    // One second later by the clock the counted position (960) lags far more than 50 ms.
    EXPECT_EQ(place_packet_frames(c, 0, 480, true, t0 + 10'000'000), 48'000u);
}

TEST(HalfClock, SlowDeviceClockIsCorrectedWithinOnePercent) {
    VirtualClock vc;
    HalfClock c(48'000);
    // 47'760 frames a second. Placing by position alone would fall behind the stamps by about 5 ms
    // each second, reaching 50 ms after some 10 s and 0.45 s after 90 s.
    const double real_rate = 48'000 * 0.995;  // the crystal runs 0.5 % slow
    const std::uint64_t t0 = boot_now_100ns(vc);
    double first_error = 0.0, error_at_90 = 1.0, prev_check = 0.0;
    bool saw_map = false;
    for (std::uint64_t k = 0; k < 9'000; ++k) {  // 90 s of 480-frame packets
        const std::uint64_t d = k * 480;
        const std::uint64_t stamp = t0 + static_cast<std::uint64_t>(d / real_rate * 1e7);
        // The packet arrives once its last frame was captured.
        const std::uint64_t arrival = stamp + static_cast<std::uint64_t>(480 / real_rate * 1e7);
        // Only moves the clock forward, and the factor 100 turns 100 ns units into nanoseconds.
        if (arrival > boot_now_100ns(vc)) vc.advance(std::chrono::nanoseconds((arrival - boot_now_100ns(vc)) * 100));
        auto out = place_packet_on_clock(c, vc, d, ramp(0, 480), true, stamp, 0.0);
        // Positive when the packet was placed earlier than its stamp says.
        const double error = stamp / 1e7 - out.time;
        if (c.map_set && !saw_map) {
            saw_map = true;
            first_error = error;
            // Source frames read per output second: below 48'000 because the device is slow, and
            // no more than 1 % below, which bounds the change in pitch.
            const double rate = c.map_step * 48'000;
            EXPECT_LT(rate, 48'000.0);
            EXPECT_GE(rate, 0.99 * 48'000 - 1e-6);
        }
        // A look every 1'000 packets, about 10 s apart; prev_check is 0.0 until the first look.
        if (saw_map && k % 1'000 == 0) {
            if (prev_check != 0.0) {
                EXPECT_LT(error, prev_check) << "the error shrinks, at " << k / 100 << " s";
            }
            prev_check = error;
        }
        error_at_90 = error;
    }
    ASSERT_TRUE(saw_map);
    // The correction must not start before the error has reached 50 ms, so that small jitter in
    // the stamps does not set it off.
    EXPECT_GE(first_error, 0.05);
    EXPECT_TRUE(c.drift_on);
    EXPECT_LT(std::fabs(error_at_90), 0.01);
}

TEST(HalfClock, BadPacketsNeverCrashNorReadOutOfBounds) {
    struct Bad {
        const char* name;
        std::uint32_t rate;
        std::uint64_t d0, d1;
        std::size_t n1;
        bool valid;
    };
    const Bad cases[] = {
        {"zero-length packet", 44'100, 0, 441, 0, true},
        {"huge device position", 44'100, 0, std::numeric_limits<std::uint64_t>::max() - 10, 441, false},
        {"huge first position", 44'100, std::uint64_t(1) << 63, (std::uint64_t(1) << 63) + 441, 441, true},
        {"rate of 0 counts as 1", 0, 0, 1, 1, true},
        {"nan samples at 48 kHz", 48'000, 0, 480, 480, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        VirtualClock vc;
        HalfClock c(tc.rate);
        const std::uint64_t now = boot_now_100ns(vc);
        // The first packet is all NaN and has at least one sample, so the clock holds a NaN as its
        // last frame when the second packet is placed. Times must stay finite even so.
        std::vector<float> a(std::max<std::size_t>(tc.n1, 1), std::numeric_limits<float>::quiet_NaN());
        ::testing::internal::CaptureStderr();
        auto first = place_packet_on_clock(c, vc, tc.d0, a, tc.valid, now, 0.0);
        std::vector<float> b(tc.n1, 0.5f);
        auto second = place_packet_on_clock(c, vc, tc.d1, b, tc.valid, now + 100'000, 0.0);
        ::testing::internal::GetCapturedStderr();
        // The most samples a packet may give at its rate, plus 2 for rounding at the edges: 441
        // frames at 44.1 kHz allow 482. A jump in position must not be filled with samples here.
        const double bound = tc.n1 * 48'000.0 / std::max<std::uint32_t>(tc.rate, 1) + 2;
        EXPECT_LE(second.samples.size(), bound);
        EXPECT_TRUE(std::isfinite(second.time));
        EXPECT_TRUE(std::isfinite(first.time));
    }
}

// Both halves through their clocks into one mixer: a 48 kHz microphone and 44.1 kHz meeting's
// sound (already reduced to mono), 10 ms packets, on the virtual clock.
TEST(HalfClock, DifferentRatesLineUpInTheMixer) {
    VirtualClock vc;
    testing::SinkLog log;
    auto m = testing::fake_mixer(log);
    HalfClock mic(48'000), sys(44'100);
    const std::uint64_t t0 = boot_now_100ns(vc);
    for (std::uint64_t k = 0; k < 2'000; ++k) {  // 20 s
        vc.advance(10ms);
        std::vector<float> ms(480, 0.1f), ss(441, -0.1f);
        auto pm = place_packet_on_clock(mic, vc, k * 480, ms, true, t0 + k * 100'000, clock_shift_secs(*m, Half::mic));
        push_half_audio(*m, Half::mic, pm.time, pm.samples);
        auto ps = place_packet_on_clock(sys, vc, k * 441, ss, true, t0 + k * 100'000, clock_shift_secs(*m, Half::system));
        push_half_audio(*m, Half::system, ps.time, ps.samples);
    }
    EXPECT_EQ(m->tracks[0].end, 20 * 48'000u);
    // The resampled half can end a sample short, because its last output waits for a source frame
    // that never comes; hence the tolerance of 2.
    EXPECT_NEAR(static_cast<double>(m->tracks[1].end), 20 * 48'000.0, 2.0);
    // No holes and no late samples means that consecutive blocks met exactly at both rates.
    EXPECT_EQ(m->tracks[0].gaps.hole_count + m->tracks[1].gaps.hole_count, 0u);
    EXPECT_EQ(m->tracks[1].gaps.start_frames, 0u);
    EXPECT_EQ(m->placements[0].late + m->placements[1].late, 0u);
    EXPECT_FALSE(mic.drift_on);
    EXPECT_FALSE(sys.drift_on);
    auto f = finish_recording(*m);
    ASSERT_TRUE(f);
    // A little over one 20 ms frame, the unit in which the mixer hands sound to the sink.
    EXPECT_NEAR(f->file_duration_sec, 20.0, 0.021);
    // Interior frames carry both halves.
    EXPECT_FLOAT_EQ(log.frames.at(500)[0], 0.1f);
    // Frame 500 lies 10 s in, with the microphone on the left and the meeting on the right. The
    // right side went through interpolation, so it may differ by rounding.
    EXPECT_NEAR(log.frames.at(500)[1], -0.1f, 1e-6);
}

// Every rate a device may run at, packets of odd lengths with a jump now and then: the placed
// samples stay bit for bit what this resampler gave when the recording's bytes were pinned.
TEST(HalfClock, ResampledSamplesStayAsPinned) {
    std::uint64_t digest = 1469598103934665603ull;  // FNV-1a over the samples' bits and counts
    auto mix_in = [&digest](std::uint64_t v) { digest = (digest ^ v) * 1099511628211ull; };
    for (std::uint32_t rate : {44'100u, 16'000u, 96'000u, 47'999u, 8'000u, 192'000u}) {
        HalfClock c(rate);
        std::uint64_t pos = 0, seed = rate;
        // A generator written out in full, wrapping at 64 bits and seeded by the rate, gives the
        // same input with every standard library, which the pinned digest depends on.
        auto next = [&seed] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
        for (int p = 0; p < 300; ++p) {
            const std::size_t n = 100 + (next() % 700);
            std::vector<float> s(n);
            for (float& v : s) v = static_cast<float>(static_cast<std::int32_t>(next() >> 32)) / 2147483648.0f;
            // Eight of the 300 packets skip 13 frames. The stamp below is computed from the
            // position, so it jumps along and the two still agree.
            if (p % 37 == 5) pos += 13;
            const std::uint64_t stamp = 1'000'000 + pos * 10'000'000ull / rate;
            auto out = resample_half(c, pos, s, true, stamp, 0, stamp, 0.0, {});
            pos += n;
            for (float v : out.samples) {
                std::uint32_t bits;
                std::memcpy(&bits, &v, 4);
                mix_in(bits);
            }
            // The count goes in too, so moving a sample from one packet to the next changes the
            // digest even when the samples themselves stay the same.
            mix_in(out.samples.size());
        }
    }
    // One changed bit at any rate changes this value, so a mismatch tells that the output moved
    // but not where.
    EXPECT_EQ(digest, 0xe1937e687c5c2c0dull);
}

}  // namespace
}  // namespace mivo::mix
