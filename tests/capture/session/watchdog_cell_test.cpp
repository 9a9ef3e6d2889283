// Waking the capture watchdog from its timed wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture/session/watchdog_cell.hpp"

namespace mivo::capture {
namespace {

using namespace std::chrono_literals;

// Checks when a wake counts and when it is dropped. Waits that have to block run on a second
// thread against a virtual clock, so the test decides whether the timeout or a wake ends them.
// This helper polls in real time, for about five seconds at least, until the clock counts that
// thread as a waiter; only then may the test advance the clock or wake the cell, and it joins
// before reading the result.
void wait_for_waiter(VirtualClock& clock) {
    for (int i = 0; i < 5000 && clock.waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.waiters(), 1);
}

TEST(SessionWatchdogCell, WakeBeforeRegistrationLeavesNoToken) {
    VirtualClock clock;
    WatchdogCell cell;
    cell.wake();
    EXPECT_TRUE(cell.register_current_thread());
    std::atomic<int> result{-1};
    std::thread t([&] { result = cell.park(clock, 500ms) ? 1 : 0; });
    wait_for_waiter(clock);
    clock.advance(500ms);
    t.join();
    EXPECT_EQ(result, 0);  // timed out: the early wake did nothing
}

TEST(SessionWatchdogCell, WakeWhileNotWaitingEndsNextWaitAtOnce) {
    VirtualClock clock;
    WatchdogCell cell;
    cell.register_current_thread();
    cell.wake();
    // Runs on the test's own thread with nobody advancing the clock, so only the stored token can
    // end it.
    EXPECT_TRUE(cell.park(clock, 500ms));
    EXPECT_EQ(clock.waiters(), 0);
    // The token was taken: a second wait needs its own wake-up.
    std::atomic<int> result{-1};
    std::thread t([&] { result = cell.park(clock, 500ms) ? 1 : 0; });
    wait_for_waiter(clock);
    cell.wake();
    t.join();
    EXPECT_EQ(result, 1);
}

TEST(SessionWatchdogCell, RegistersOnce) {
    WatchdogCell cell;
    EXPECT_FALSE(cell.registered());
    EXPECT_TRUE(cell.register_current_thread());
    // Starts as true, so the check below proves that the call itself gave false.
    bool second = true;
    std::thread([&] { second = cell.register_current_thread(); }).join();
    EXPECT_FALSE(second);
    EXPECT_TRUE(cell.registered());
}

TEST(SessionWatchdogCell, ProcessCellIgnoresWakeUntilRegistered) {
    wake_capture_waiter();
    // Needs a process in which nothing has registered the shared cell yet.
    EXPECT_FALSE(watchdog_cell().registered());
    VirtualClock clock;
    std::atomic<int> result{-1};
    std::thread t([&] {
        watchdog_cell().register_current_thread();
        result = watchdog_cell().park(clock, 100ms) ? 1 : 0;
    });
    wait_for_waiter(clock);
    wake_capture_waiter();
    t.join();
    EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace mivo::capture
