// The blocking pool: answers and failures of run_blocking, the thread limit with work waiting in
// order, idle threads ending, and a pool that waits for its work before it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/runtime/blocking_pool.hpp"
#include "tests/support/log_lines.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to 10 s (only a bound against a hang; nothing depends on how fast it turns true).
template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 10'000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

TEST(BlockingPool, RunBlockingGivesTheAnswerOrTheFailureFromAPoolThread) {
    BlockingPool pool(4);
    auto name = run_blocking<std::string>(pool, []() -> Result<std::string> { return current_thread_name(); });
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(*name, "mivo-blocking");

    auto refused = run_blocking<int>(pool, []() -> Result<int> { return fail("the folder cannot be listed"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the folder cannot be listed");

    // A body that throws: its caller gets the sentence, the log the exception's own text.
    ::testing::internal::CaptureStderr();
    auto thrown = run_blocking<int>(pool, []() -> Result<int> { throw std::runtime_error("boom at 0x7ffd"); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "it stopped on a fault inside Mivo");
    EXPECT_EQ(mivo::test::without_log_times(err), "[mivo] error thread: a blocking task failed: boom at 0x7ffd\n");

    // The pool still works after a body failed.
    auto after = run_blocking<int>(pool, []() -> Result<int> { return 7; });
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 7);
}

TEST(BlockingPool, WorkBeyondTheLimitWaitsInOrderForAFreeThread) {
    BlockingPool pool(1);
    std::latch started(1);
    std::latch release(1);
    std::mutex order_lock;
    std::vector<int> order;
    ASSERT_TRUE(pool.submit([&] {
        started.count_down();
        release.wait();
    }));
    started.wait();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pool.submit([&, i] {
            std::lock_guard lk(order_lock);
            order.push_back(i);
        }));
    EXPECT_EQ(pool.threads(), 1u);  // no second thread for the waiting work
    {
        std::lock_guard lk(order_lock);
        EXPECT_TRUE(order.empty());
    }
    release.count_down();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(order_lock);
        return order.size() == 3;
    }));
    std::lock_guard lk(order_lock);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(BlockingPool, IdleThreadsEndAndTheNextWorkStartsAFreshOne) {
    BlockingPool pool(8, 20ms);
    std::latch all_in(3);
    std::latch release(1);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pool.submit([&] {
            all_in.count_down();
            release.wait();
        }));
    all_in.wait();
    EXPECT_EQ(pool.threads(), 3u);
    release.count_down();
    ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
    auto again = run_blocking<int>(pool, []() -> Result<int> { return 1; });
    EXPECT_TRUE(again);
}

TEST(BlockingPool, APoolThatGoesWaitsForTheWorkItWasGiven) {
    std::atomic<int> done{0};
    {
        BlockingPool pool(1);
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(pool.submit([&] {
                std::this_thread::sleep_for(2ms);
                ++done;
            }));
    }
    EXPECT_EQ(done.load(), 5);
}

}  // namespace
}  // namespace mivo
