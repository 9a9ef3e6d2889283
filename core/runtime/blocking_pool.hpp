// The pool for work that blocks: folder scans, file reads and other waits that must not hold one of
// the command workers. Work is handed to an idle thread, or to a new one ("mivo-blocking") up to the
// pool's limit; beyond it, work waits in the order it came. A thread that finds no work for the
// keep-alive time ends, so an idle program holds no such threads.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/runtime/result.hpp"

namespace mivo {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = 64,
                          std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    // Waits for the work already handed over, then for every thread to end.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Hands fn over; false when no thread could take it (none runs and none could be started).
    bool submit(std::function<void()> fn);

    // Threads alive now (idle or busy).
    std::size_t threads() const;

private:
    void worker();

    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    mutable std::mutex lock_;
    std::condition_variable work_ready_;
    std::condition_variable all_ended_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool closing_ = false;
};

// The process's pool; it lives until the process ends.
BlockingPool& blocking_pool();

// What a blocking task that threw gives its caller (the exception's own text goes to the log).
inline constexpr std::string_view kBlockingTaskFault = "it stopped on a fault inside Mivo";

// Logs the text of an exception that ended a blocking task ("a blocking task failed: <what>").
void log_blocking_fault(std::string_view what);

// Runs fn on the pool and waits for it. A body that throws gives kBlockingTaskFault and logs the
// exception's text; a pool that cannot take the work gives "the blocking task could not be started".
template <class T>
Result<T> run_blocking(BlockingPool& pool, std::function<Result<T>()> fn) {
    auto task = std::make_shared<std::packaged_task<Result<T>()>>(std::move(fn));
    std::future<Result<T>> done = task->get_future();
    if (!pool.submit([task] { (*task)(); })) return fail("the blocking task could not be started");
    try {
        return done.get();
    } catch (const std::exception& e) {
        log_blocking_fault(e.what());
    } catch (...) {
        log_blocking_fault("an exception of no known kind");
    }
    return fail(std::string(kBlockingTaskFault));
}

template <class T>
Result<T> run_blocking(std::function<Result<T>()> fn) {
    return run_blocking<T>(blocking_pool(), std::move(fn));
}

}  // namespace mivo
