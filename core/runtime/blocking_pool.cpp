/*
 * Queues work and runs it on detached threads, with one mutex guarding the queue and the counts.
 * Submitting wakes an idle thread or starts another below the limit; a worker takes items from the
 * front and runs them unlocked. Destruction refuses new work, and the workers empty the queue
 * before they end.
 */
#include "core/runtime/blocking_pool.hpp"

#include "core/runtime/log.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo {

void log_blocking_fault(std::string_view what) {
    log_error("thread", "a blocking task failed: " + std::string(what));
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lk(lock_);
    closing_ = true;
    work_ready_.notify_all();
    all_ended_.wait(lk, [this] { return threads_ == 0; });
}

bool BlockingPool::submit(std::function<void()> fn) {
    std::unique_lock lk(lock_);
    if (closing_) return false;
    queue_.push_back(std::move(fn));
    // idle_ drops only once a woken thread holds the lock again, so it is compared with the whole
    // queue: one idle thread and two queued items give 1 < 2, and another thread starts.
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
        work_ready_.notify_one();
        return true;
    }
    // Counted before the lock is released, so concurrent submits respect the limit and the
    // destructor waits for this thread.
    ++threads_;
    lk.unlock();
    auto t = try_spawn_named("mivo-blocking", [this] { worker(); });
    if (t) {
        t->detach();
        return true;
    }
    lk.lock();
    --threads_;
    if (threads_ > 0) return true;  // a running thread takes it when it is free
    queue_.pop_back();
    all_ended_.notify_all();
    return false;
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lk(lock_);
    return threads_;
}

void BlockingPool::worker() {
    std::unique_lock lk(lock_);
    for (;;) {
        if (queue_.empty()) {
            if (closing_) break;
            ++idle_;
            const bool woke = work_ready_.wait_for(lk, keep_alive_, [this] { return !queue_.empty() || closing_; });
            --idle_;
            if (!woke) break;
            continue;
        }
        std::function<void()> fn = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        run_body(fn);
        fn = nullptr;  // whatever the work captured goes before the lock is taken again
        lk.lock();
    }
    --threads_;
    if (threads_ == 0) all_ended_.notify_all();
}

BlockingPool& blocking_pool() {
    static BlockingPool* pool = new BlockingPool();  // never destroyed: work may run while the process exits
    return *pool;
}

}  // namespace mivo
