// When a record stream's frames were heard, from blocks of arrivals: a block arriving at once is
// stamped along one line, the first block settles before anything is stamped, and the line follows
// a device clock that runs slow.
#include <gtest/gtest.h>

#include "platform/audio/linux/arrival_times.hpp"

namespace mivo::audio::linux_audio {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 44'100;

Nanos at(double seconds) { return std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(seconds)); }
double secs(Nanos t) { return std::chrono::duration<double>(t).count(); }
std::uint64_t frames(double seconds) { return static_cast<std::uint64_t>(seconds * kRate); }

TEST(ArrivalTimes, ABlockThatArrivesAtOnceIsStampedAtThePaceOfItsFrames) {
    ArrivalTimes t(kRate, 250ms);
    // The server's first block: 2 frames alone, then 173 ms more a millisecond later, then a
    // quarter of a second every quarter of a second.
    t.arrived(at(10.000), 2);
    t.arrived(at(10.001), frames(0.173));
    EXPECT_FALSE(t.settled(at(10.100)));
    EXPECT_TRUE(t.settled(at(10.250)));
    for (int block = 1; block <= 8; ++block) t.arrived(at(10.001 + 0.25 * block), frames(0.173 + 0.25 * block));
    // The first frame was heard 173 ms before the first block had arrived whole, not when its first
    // two frames came; each frame after it a frame's time later, whichever block brought it.
    EXPECT_NEAR(secs(t.heard_at(0)), 10.001 - 0.173, 1e-4);
    EXPECT_NEAR(secs(t.heard_at(2)), 10.001 - 0.173 + 2.0 / kRate, 1e-4);
    EXPECT_NEAR(secs(t.heard_at(frames(1.0))), 10.001 - 0.173 + 1.0, 1e-4);
    // A block that comes late (the machine was busy) changes nothing.
    t.arrived(at(12.401), frames(0.173 + 2.25));
    EXPECT_NEAR(secs(t.heard_at(frames(2.0))), 10.001 - 0.173 + 2.0, 1e-4);
    // Nothing arrived: nothing settles, nothing is known.
    ArrivalTimes none(kRate, 250ms);
    EXPECT_FALSE(none.settled(at(100)));
    EXPECT_EQ(none.settles_at(), std::nullopt);
    EXPECT_EQ(none.heard_at(100), Nanos(0));
}

TEST(ArrivalTimes, TheLineFollowsADeviceClockThatRunsSlowWithinItsWindow) {
    ArrivalTimes t(kRate, 250ms, 10s);
    // The device delivers 0.1 % fewer frames than its rate says: by 60 s its frames arrive 60 ms
    // later than their positions at the nominal rate would have them.
    double last = 0;
    for (int block = 0; block <= 240; ++block) {
        const double now = 0.25 * block;
        t.arrived(at(now), static_cast<std::uint64_t>(now * kRate * 0.999));
        last = now;
    }
    const std::uint64_t end = static_cast<std::uint64_t>(last * kRate * 0.999);
    // The line is at most the window's drift behind (10 s at 0.1 %: 10 ms), not the whole minute's.
    EXPECT_NEAR(secs(t.heard_at(end)), last, 0.011);
}

}  // namespace
}  // namespace mivo::audio::linux_audio
