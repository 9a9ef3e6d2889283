// The poisonable lock: exclusion, poisoning by an unwinding holder or by poison(), and timed locking
// on the virtual clock.
#include "core/runtime/guarded.hpp"

#include <gtest/gtest.h>

#include <source_location>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/runtime/named_thread.hpp"

using namespace std::chrono_literals;

namespace {

TEST(Guarded, HoldersExcludeEachOther) {
    mivo::Guarded<long> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20'000; ++i) {
                auto g = counter.lock();
                *g = *g + 1;
            }
        });
    }
    for (auto& t : threads) t.join();
    auto g = counter.lock();
    EXPECT_FALSE(g.poisoned());
    EXPECT_EQ(*g, 80'000);
}

TEST(Guarded, AHolderEndingByExceptionPoisonsTheLockButKeepsTheValue) {
    mivo::Guarded<std::vector<int>> v;
    try {
        auto g = v.lock();
        g->push_back(1);
        throw std::runtime_error("failed half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(v.is_poisoned());
    auto g = v.lock();
    EXPECT_TRUE(g.poisoned());
    ASSERT_EQ(g->size(), 1u);  // a caller that uses a poisoned lock all the same sees the value
    g.unlock();
    EXPECT_TRUE(v.try_lock()->poisoned());  // poisoning lasts
    v.clear_poison();
    EXPECT_FALSE(v.lock().poisoned());
}

TEST(Guarded, AThreadThatDiesHoldingTheLockPoisonsIt) {
    mivo::set_panic_hook(nullptr);
    mivo::Guarded<int> state(0);
    mivo::spawn_named("mivo-mic", [&] {
        auto g = state.lock();
        *g = 5;
        throw std::runtime_error("device lost");
    }).join();
    auto g = state.lock();
    EXPECT_TRUE(g.poisoned());
    EXPECT_EQ(*g, 5);
}

TEST(Guarded, PoisonMarksTheLockForLaterHolders) {
    mivo::Guarded<int> x(1);
    {
        auto g = x.lock();
        EXPECT_FALSE(g.poisoned());
        g.poison();
    }
    EXPECT_TRUE(x.lock().poisoned());
}

// A guard taken and released normally while an unrelated exception unwinds (in a destructor) does
// not poison the lock: only a holder whose own scope ends by an exception does.
TEST(Guarded, ALockUsedDuringUnwindingIsNotPoisoned) {
    mivo::Guarded<int> x(0);
    struct Cleanup {
        mivo::Guarded<int>& x;
        ~Cleanup() {
            auto g = x.lock();
            *g += 1;
        }
    };
    try {
        Cleanup c{x};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    auto g = x.lock();
    EXPECT_FALSE(g.poisoned());
    EXPECT_EQ(*g, 1);
}

TEST(Guarded, LockOrFaultRaisesAProgramFaultNamingTheLock) {
    mivo::Guarded<int> x(0);
    EXPECT_NO_THROW(x.lock_or_fault("capture state"));
    x.lock().poison();
    std::uint_least32_t asked_at = 0;
    try {
        asked_at = std::source_location::current().line() + 1;
        x.lock_or_fault("capture state");
        FAIL() << "no fault";
    } catch (const mivo::ProgramFault& f) {
        EXPECT_STREQ(f.what(), "capture state lock was poisoned");
        // The fault names the place that asked for the lock, not the lock's own code.
        EXPECT_EQ(f.where().line(), asked_at);
        EXPECT_STREQ(f.where().file_name(), std::source_location::current().file_name());
    }
    // The fault released the lock.
    EXPECT_TRUE(x.try_lock().has_value());
}

TEST(Guarded, TryLockFailsWhileHeld) {
    mivo::Guarded<int> x(0);
    auto g = x.lock();
    std::atomic<bool> got{true};
    std::thread([&] { got = x.try_lock().has_value(); }).join();
    EXPECT_FALSE(got);
    g.unlock();
    EXPECT_FALSE(g.owns_lock());
    std::thread([&] { got = x.try_lock().has_value(); }).join();
    EXPECT_TRUE(got);
}

TEST(Guarded, TryLockForGivesUpWhenTheClockPassesTheLimit) {
    mivo::VirtualClock clock;
    mivo::Guarded<int> x(0);
    auto held = x.lock();
    std::atomic<int> outcome{-1};
    std::thread t([&] { outcome = x.try_lock_for(clock, 2s).has_value() ? 1 : 0; });
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(1s);
    EXPECT_TRUE(clock.await_waiters(1));
    EXPECT_EQ(outcome, -1);
    clock.advance(1s);
    t.join();
    EXPECT_EQ(outcome, 0);
}

TEST(Guarded, TryLockForTakesTheLockWhenItIsReleasedInTime) {
    mivo::VirtualClock clock;
    mivo::Guarded<int> x(0);
    auto held = x.lock();
    held.poison();
    std::atomic<int> outcome{-1};
    std::thread t([&] {
        auto g = x.try_lock_for(clock, 2s);
        outcome = !g ? 0 : g->poisoned() ? 2 : 1;
    });
    ASSERT_TRUE(clock.await_waiters(1));
    held.unlock();  // no clock movement needed
    t.join();
    EXPECT_EQ(outcome, 2);
    EXPECT_TRUE(x.try_lock_for(clock, 0s).has_value());
}

}  // namespace
