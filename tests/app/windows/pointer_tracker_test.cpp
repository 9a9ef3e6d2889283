/*
 * Checks the rules that turn pointer samples into reports, and the watch that decides when to take
 * a sample. The scripts feed PointerTracker one sample at a time with no clock or thread. The
 * watch tests run PointerWatch on a virtual clock with a fake pointer: the test waits until the
 * watch is waiting, moves the clock or the pointer, then waits in real time for the sample count.
 * A sample does not always give a report, so the two are counted separately.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/windows/pointer_tracker.hpp"

namespace mivo::app::windows {
namespace {

// The pill as the tests place it: 44 x 8 at (938, 1018) logical, 96 dpi.
PointerSample at(std::int32_t x, std::int32_t y, shell::PhysicalPosition origin = {938, 1018},
                 shell::PhysicalSize size = {44, 8}, double dpi = 96) {
    // The leading true says there is a pill to measure. The pointer, origin and size are in
    // physical pixels, and dpi / 96 is the scale that turns them into logical ones.
    return PointerSample{true, {x, y}, origin, size, dpi};
}
// A default sample stands for no pill at all, whatever the pointer does.
PointerSample gone() { return PointerSample{}; }

// What one sample is expected to send: nothing, null, or a position.
struct Want {
    // The names belong to Want, so the helper functions below can carry the same ones.
    enum { none, left, pos } kind;
    double x = 0, y = 0;
};
Want none() { return {Want::none}; }
Want left() { return {Want::left}; }
Want pos(double x, double y) { return {Want::pos, x, y}; }

struct Script {
    const char* name;
    std::vector<std::pair<PointerSample, Want>> steps;
};

TEST(PointerTracker, Sequences) {
    // Three pixels left of a pill 200 wide. The same distance would enter a 44 wide pill, so this
    // sample shows that the margin depends on the width.
    const PointerSample wide_origin_sample = at(860 - 3, 1000, {860, 1000}, {200, 40});
    // The default pill covers x 938 to 981 and y 1018 to 1025. Leaving takes two outside samples
    // in a row, and a sample inside starts that count again. A sample whose rectangle differs from
    // the last one is not counted, so a moved pill needs three: changed, outside once, outside
    // twice. A pill that is gone, or has a dpi of 0, ends the stay at once. At 144 dpi an offset
    // of 10, 30 becomes 6.67, 20.
    const Script scripts[] = {
        {"the entry margin takes a pointer just beside the smallest pill", {{at(933, 1015), pos(-5, -3)}}},
        {"the margin never widens the bottom edge", {{at(948, 1028), none()}, {at(948, 1026), none()}}},
        {"the bottom row of the pill is inside", {{at(948, 1025), pos(10, 7)}}},
        {"once inside the margin is gone: one sample out is nothing, the second is null",
         {{at(933, 1015), pos(-5, -3)}, {at(936, 1020), none()}, {at(936, 1020), left()}}},
        {"a resting pointer gives one event", {{at(950, 1020), pos(12, 2)}, {at(950, 1020), none()}, {at(950, 1020), none()}}},
        {"every move while inside is reported",
         {{at(950, 1020), pos(12, 2)}, {at(951, 1020), pos(13, 2)}, {at(951, 1021), pos(13, 3)}}},
        {"a flicker of one sample outside does not count as leaving",
         {{at(950, 1020), pos(12, 2)}, {at(900, 900), none()}, {at(950, 1020), none()}, {at(900, 900), none()}}},
        {"after leaving the pointer enters again with a position, even at the old place",
         {{at(950, 1020), pos(12, 2)}, {at(900, 900), none()}, {at(900, 900), left()}, {at(950, 1020), pos(12, 2)}}},
        {"a pill that goes away while the pointer is over it sends null once",
         {{at(950, 1020), pos(12, 2)}, {gone(), left()}, {gone(), none()}}},
        {"an unreadable scale is the same as a pill that went away",
         {{at(950, 1020), pos(12, 2)}, {at(950, 1020, {938, 1018}, {44, 8}, 0), left()}}},
        {"a pill away while the pointer is outside sends nothing", {{gone(), none()}, {at(900, 900), none()}}},
        {"a pill wider than 44 has no entry margin", {{wide_origin_sample, none()}}},
        {"144 dpi", {{at(1300, 1530, {1290, 1500}, {300, 60}, 144), pos(20.0 / 3.0, 20)}}},
        {"a rectangle read while the pill grows (moved, not yet resized) does not count as leaving",
         {{at(950, 1020), pos(12, 2)},
          {at(950, 1020, {800, 700}, {44, 8}), none()},
          {at(950, 1020, {800, 700}, {44, 8}), none()},
          {at(950, 1020, {800, 700}, {300, 330}), pos(150, 320)},
          {at(950, 1020, {800, 700}, {300, 330}), none()}}},
        {"a pill that keeps its new rectangle with the pointer outside has been left",
         {{at(950, 1020), pos(12, 2)},
          {at(950, 1020, {800, 700}, {44, 8}), none()},
          {at(950, 1020, {800, 700}, {44, 8}), none()},
          {at(950, 1020, {800, 700}, {44, 8}), left()}}},
        {"the right edge is inside only with the entry margin",
         {{at(982, 1020), pos(44, 2)}, {at(982, 1020), none()}, {at(983, 1020), left()}, {at(985, 1020), pos(47, 2)}}},
    };
    for (const auto& s : scripts) {
        SCOPED_TRACE(s.name);
        // Each script gets its own tracker, because whether the pointer is inside and how often it
        // was outside carry over from step to step.
        PointerTracker t;
        int i = 0;
        for (const auto& [sample, want] : s.steps) {
            SCOPED_TRACE(i++);
            auto got = t.step(sample);
            switch (want.kind) {
                case Want::none:
                    // Silence is a missing report, unlike leaving, which is a report without a
                    // position.
                    EXPECT_FALSE(got.has_value());
                    break;
                case Want::left:
                    ASSERT_TRUE(got.has_value());
                    EXPECT_FALSE(got->at.has_value());
                    EXPECT_TRUE(got->payload().is_null());
                    break;
                case Want::pos:
                    ASSERT_TRUE(got.has_value());
                    ASSERT_TRUE(got->at.has_value());
                    // A tolerance is needed because scaling gives values such as 20 / 3 that a
                    // double cannot hold exactly.
                    EXPECT_NEAR(got->at->x, want.x, 1e-9);
                    EXPECT_NEAR(got->at->y, want.y, 1e-9);
                    EXPECT_NEAR(got->payload().at("x").get<double>(), want.x, 1e-9);
                    break;
            }
        }
    }
}

// A shell that says when the pointer moves, and a pointer the test moves.
struct MovingPointer {
    std::mutex lock;
    // Far from the pill, so a watch starts with the pointer outside and has nothing to report.
    PointerSample now = at(100, 100);
    std::function<void()> poke;
    bool tells = true;
    int arms = 0;

    PointerSample sample() {
        std::lock_guard lk(lock);
        return now;
    }
    bool wake_on_motion(std::function<void()> p) {
        std::lock_guard lk(lock);
        // The refusal comes before the count, so arms counts accepted requests, not attempts.
        if (!tells) return false;
        ++arms;
        poke = std::move(p);
        return true;
    }
    void move(PointerSample to) {
        std::function<void()> p;
        {
            std::lock_guard lk(lock);
            now = to;
            // Takes the callback out, so one request gives at most one wake; the watch has to ask
            // again before another move can wake it.
            p.swap(poke);
        }
        // Called after the lock is released: the mutex is not recursive, and a callback that led
        // back to sample() or wake_on_motion() would block on it.
        if (p) p();
    }
};

struct WatchRig {
    VirtualClock clock;
    MovingPointer pointer;
    std::mutex got_lock;
    std::vector<PointerReport> got;
    // Declared last so that it is destroyed first, while the pointer and the list its callbacks
    // use still exist.
    std::unique_ptr<PointerWatch> watch;

    explicit WatchRig(bool tells) {
        // Set before the watch exists, so that its first request already gets the right answer.
        pointer.tells = tells;
        watch = std::make_unique<PointerWatch>(
            clock, [this] { return pointer.sample(); },
            [this](const PointerReport& r) {
                // Reports arrive on the watch's thread while the test reads the list.
                std::lock_guard lk(got_lock);
                got.push_back(r);
            },
            [this](std::function<void()> p) { return pointer.wake_on_motion(std::move(p)); });
    }
    // Moves the clock on by `d` once the watch waits on it.
    void step(std::chrono::milliseconds d) {
        // Without this wait the clock could move before the watch begins its wait, and the step
        // would bring no sample.
        ASSERT_TRUE(clock.await_waiters(1));
        clock.advance(d);
    }
    // Waits (in real time, bounded) until the watch has taken `n` samples; false if it took another
    // number.
    bool sampled(std::uint64_t n) {
        // Up to 2000 naps of 1 ms, so about two seconds at least before giving up. The test for
        // equality also fails on an extra sample.
        for (int i = 0; i < 2000 && watch->samples() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return watch->samples() == n;
    }
    // Samples every 50 ms until it has seen the same sample kPointerStillSamples times after the first.
    void until_asleep() {
        // Needs a fresh watch and a resting pointer outside the pill, since n is compared with the
        // total taken since the start. The extra sample is the first, which has none before it to
        // equal.
        for (std::uint64_t n = 1; n <= kPointerStillSamples + 1; ++n) {
            step(kPointerSampleEvery);
            ASSERT_TRUE(sampled(n)) << n;
        }
        ASSERT_TRUE(clock.await_waiters(1));  // it armed the wake, then waits
    }
    std::size_t reports() {
        std::lock_guard lk(got_lock);
        return got.size();
    }
};

TEST(PointerWatch, SleepsWhileNothingMovesAndWakesAtAMove) {
    WatchRig rig(true);
    rig.until_asleep();
    // The wake is requested once, on falling asleep, not at each sample.
    EXPECT_EQ(rig.pointer.arms, 1);
    // Asleep, a resting pointer costs no look at all: an hour passes without a sample.
    std::uint64_t n = rig.watch->samples();
    for (int minute = 0; minute < 60; ++minute) rig.step(std::chrono::minutes(1));
    ASSERT_TRUE(rig.clock.await_waiters(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a look due would have been taken by now
    ASSERT_EQ(rig.watch->samples(), n);
    EXPECT_EQ(rig.reports(), 0u);
    // The pointer comes over the pill: the move wakes the watch with no clock time passing.
    rig.pointer.move(at(950, 1020));
    ASSERT_TRUE(rig.sampled(++n));
    // The count alone does not prove that the report has reached the list, so this is waited for
    // separately.
    for (int i = 0; i < 2000 && rig.reports() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(rig.reports(), 1u);
    // Over the pill it samples every 50 ms again, so it sees the pointer leave (two samples outside).
    rig.step(kPointerSampleEvery);
    ASSERT_TRUE(rig.sampled(++n));
    // The first move used up the wake, so this one is noticed only when the clock reaches the next
    // sample.
    rig.pointer.move(at(100, 100));
    rig.step(kPointerSampleEvery);
    ASSERT_TRUE(rig.sampled(++n));
    rig.step(kPointerSampleEvery);
    ASSERT_TRUE(rig.sampled(++n));
    std::lock_guard lk(rig.got_lock);
    // The position on entering and the null on leaving. The resting sample and the first one
    // outside added nothing.
    ASSERT_EQ(rig.got.size(), 2u);
    EXPECT_FALSE(rig.got.back().at.has_value());
}

TEST(PointerWatch, APokeWakesItAndAShellThatCannotTellKeepsItSampling) {
    {
        WatchRig rig(true);
        rig.until_asleep();
        const auto n = rig.watch->samples();
        rig.watch->poke();  // the pill was shown, hidden or moved
        // A poke brings one sample with the clock standing still, even though the pointer has not
        // moved.
        EXPECT_TRUE(rig.sampled(n + 1));
    }
    {
        WatchRig rig(false);
        // The pointer rests the whole time, yet each of the 60 periods must bring exactly one
        // sample: with no wake to rely on, falling asleep would miss the next move.
        for (std::uint64_t n = 1; n <= 60; ++n) {
            rig.step(kPointerSampleEvery);
            ASSERT_TRUE(rig.sampled(n)) << n;
        }
        EXPECT_EQ(rig.pointer.arms, 0);
    }
}

}  // namespace
}  // namespace mivo::app::windows
