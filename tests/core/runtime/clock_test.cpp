// The virtual clock wakes sleepers only when moved past their deadline, never loses a wake-up,
// and tells awake time from machine sleep; the system clock reads sane values.
#include "core/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Waits (real time, generously bounded) for a counter to reach a value, then checks it stays there.
bool settles_at(const std::atomic<int>& counter, int value) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (counter.load() < value && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);
    return counter.load() == value;
}

TEST(VirtualClock, SleeperWakesOnlyAfterAdvancePassesItsDeadline) {
    mivo::VirtualClock clock;
    std::atomic<bool> woke{false};
    std::thread t([&] {
        clock.sleep_for(100ms);
        woke = true;
    });
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(60ms);
    clock.advance(39ms);
    // Still blocked: 99 ms of the 100 have passed.
    EXPECT_TRUE(clock.await_waiters(1));
    EXPECT_FALSE(woke);
    clock.advance(1ms);
    t.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.waiters(), 0);
}

TEST(VirtualClock, ManySleepersWakeInDeadlineOrderAsTimeMoves) {
    mivo::VirtualClock clock;
    std::atomic<int> awake_count{0};
    std::vector<std::thread> threads;
    for (int i = 1; i <= 4; ++i) {
        threads.emplace_back([&, i] {
            clock.sleep_for(i * 10ms);
            ++awake_count;
        });
    }
    ASSERT_TRUE(clock.await_waiters(4));
    for (int step = 1; step <= 4; ++step) {
        clock.advance(10ms);
        // Exactly `step` threads have deadlines at or before the present.
        ASSERT_TRUE(settles_at(awake_count, step));
        EXPECT_EQ(clock.waiters(), 4 - step);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(awake_count, 4);
}

TEST(VirtualClock, WaitUntilReturnsEarlyWhenThePredicateTurnsTrue) {
    mivo::VirtualClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    bool result = false;
    mivo::Nanos woke_at{};
    std::thread t([&] {
        std::unique_lock lk(m);
        result = clock.wait_for(lk, cv, 5s, [&] { return ready; });
        woke_at = clock.awake();
    });
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(1s);
    {
        std::lock_guard g(m);
        ready = true;
    }
    cv.notify_all();
    t.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(woke_at, 1001s);  // the clock starts at 1000 s of awake time
}

TEST(VirtualClock, WaitUntilTimesOutWithFalseWhenThePredicateStaysFalse) {
    mivo::VirtualClock clock;
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> result{-1};
    std::thread t([&] {
        std::unique_lock lk(m);
        result = clock.wait_for(lk, cv, 2s, [] { return false; });
        EXPECT_TRUE(lk.owns_lock());
    });
    ASSERT_TRUE(clock.await_waiters(1));
    cv.notify_all();  // a wake-up without a change must not end the wait
    clock.advance(1s);
    EXPECT_TRUE(clock.await_waiters(1));
    EXPECT_EQ(result, -1);
    clock.advance(1s);
    t.join();
    EXPECT_EQ(result, 0);
}

TEST(VirtualClock, PassedDeadlineAndTruePredicateReturnAtOnce) {
    mivo::VirtualClock clock;
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    EXPECT_FALSE(clock.wait_until(lk, cv, clock.awake() - 1ms, [] { return false; }));
    EXPECT_TRUE(clock.wait_until(lk, cv, clock.awake() + 1h, [] { return true; }));
    clock.sleep_for(0ms);
    clock.sleep_for(-5ms);
    EXPECT_EQ(clock.waiters(), 0);
}

TEST(VirtualClock, SleepMachineMovesWallAndBootButNotAwake) {
    mivo::VirtualClock clock(1'000'000, 50s);
    std::atomic<bool> woke{false};
    std::thread t([&] {
        clock.sleep_for(10s);
        woke = true;
    });
    ASSERT_TRUE(clock.await_waiters(1));
    clock.sleep_machine(1h);
    EXPECT_EQ(clock.wall_ms(), 1'000'000 + 3'600'000);
    EXPECT_EQ(clock.boot(), 50s + 1h);
    EXPECT_EQ(clock.awake(), 50s);
    EXPECT_TRUE(clock.await_waiters(1));
    EXPECT_FALSE(woke);  // machine sleep is not awake time
    clock.advance(10s);
    t.join();
    EXPECT_EQ(clock.awake(), 60s);
    EXPECT_EQ(clock.boot(), 60s + 1h);
    EXPECT_EQ(clock.wall_ms(), 1'000'000 + 3'600'000 + 10'000);
}

TEST(VirtualClock, SetWallMovesOnlyTheWallClock) {
    mivo::VirtualClock clock(5'000, 7s);
    clock.set_wall_ms(1);
    EXPECT_EQ(clock.wall_ms(), 1);
    EXPECT_EQ(clock.awake(), 7s);
    EXPECT_EQ(clock.boot(), 7s);
}

// Hammers the window between a sleeper's registration and its block on the condition variable:
// an advance landing there must still wake it (the join would hang otherwise).
TEST(VirtualClock, NoLostWakeUpsWhenAdvanceRacesTheSleeper) {
    mivo::VirtualClock clock;
    for (int round = 0; round < 500; ++round) {
        std::thread t([&] { clock.sleep_for(1ms); });
        ASSERT_TRUE(clock.await_waiters(1));
        clock.advance(1ms);
        t.join();
    }
    EXPECT_EQ(clock.waiters(), 0);
}

// An advance that lands after the waiter looked at the time but before it blocked (here: while its
// predicate runs) must still wake it.
TEST(VirtualClock, AdvanceDuringThePredicateIsNotLost) {
    mivo::VirtualClock clock;
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> done{false};
    std::thread advancer;
    std::thread waiter([&] {
        std::unique_lock lk(m);
        bool first = true;
        clock.wait_for(lk, cv, 10ms, [&] {
            if (first) {
                first = false;
                advancer = std::thread([&] { clock.advance(10ms); });
                std::this_thread::sleep_for(20ms);  // give a careless advance time to slip through
            }
            return false;
        });
        done = true;
    });
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done) << "the waiter missed the advance that passed its deadline";
    while (!done) {
        clock.advance(10ms);
        std::this_thread::sleep_for(1ms);
    }
    waiter.join();
    advancer.join();
}

// The largest duration means "no time limit": it must not overflow into a deadline in the past.
TEST(ClockDeadline, HugeDurationsMeanNoLimit) {
    EXPECT_EQ(mivo::Clock::deadline_after(1000s, mivo::Nanos::max()), mivo::Nanos::max());
    EXPECT_EQ(mivo::Clock::deadline_after(1000s, 5s), 1005s);
    EXPECT_EQ(mivo::Clock::deadline_after(1000s, -5s), 995s);

    for (mivo::Clock* clock : {static_cast<mivo::Clock*>(new mivo::VirtualClock()), &mivo::system_clock()}) {
        std::mutex m;
        std::condition_variable cv;
        bool ready = false;
        std::thread setter([&] {
            std::this_thread::sleep_for(20ms);
            {
                std::lock_guard g(m);
                ready = true;
            }
            cv.notify_all();
        });
        std::unique_lock lk(m);
        EXPECT_TRUE(clock->wait_for(lk, cv, mivo::Nanos::max(), [&] { return ready; }));
        lk.unlock();
        setter.join();
        if (clock != &mivo::system_clock()) delete clock;
    }
}

TEST(SystemClock, ReadsPlausibleValues) {
    mivo::Clock& c = mivo::system_clock();
    EXPECT_GT(c.wall_ms(), 1'600'000'000'000);  // after September 2020
    EXPECT_NEAR(static_cast<double>(mivo::unix_ms()), static_cast<double>(c.wall_ms()), 5'000.0);
    const mivo::Nanos a1 = c.awake();
    const mivo::Nanos a2 = c.awake();
    EXPECT_LE(a1, a2);
    EXPECT_GE(c.boot() + 1ms, c.awake());  // boot time counts sleep, awake time does not
}

TEST(SystemClock, SleepAndTimedWaitReachTheirDeadline) {
    mivo::Clock& c = mivo::system_clock();
    const mivo::Nanos start = c.awake();
    c.sleep_for(2ms);
    EXPECT_GE(c.awake() - start, 2ms);

    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    const mivo::Nanos before = c.awake();
    EXPECT_FALSE(c.wait_for(lk, cv, 3ms, [] { return false; }));
    EXPECT_GE(c.awake() - before, 3ms);
    EXPECT_TRUE(c.wait_for(lk, cv, 10s, [] { return true; }));
}

}  // namespace
