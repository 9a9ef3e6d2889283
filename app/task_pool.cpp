/*
 * Runs posted tasks on a fixed set of threads that share one queue. Posting wakes one worker,
 * which takes the oldest task and runs it outside the lock, so tasks may post further ones.
 * Stopping is final, and the destructor does it too.
 */
#include "app/task_pool.hpp"

#include <exception>
#include <string>

#include "core/runtime/named_thread.hpp"

namespace mivo::app {

TaskPool::TaskPool(unsigned threads) {
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i)
        threads_.push_back(spawn_named("mivo-task-" + std::to_string(i), [this] { work(); }));
}

TaskPool::~TaskPool() { stop(); }

bool TaskPool::post(std::function<void()> task) {
    {
        std::lock_guard lk(lock_);
        if (stopping_) return false;
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return true;
}

void TaskPool::stop() {
    // Declared outside the locked block so that the dropped tasks, and whatever they captured, are
    // destroyed without the lock held.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lk(lock_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
        dropped.swap(queue_);
    }
    cv_.notify_all();
    // Waits for running tasks, so a task must not call stop: a thread cannot join itself.
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    idle_cv_.notify_all();
}

void TaskPool::drain() {
    std::unique_lock lk(lock_);
    idle_cv_.wait(lk, [this] { return (queue_.empty() && busy_ == 0) || stopping_; });
}

void TaskPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lk(lock_);
            cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
            // Raised under the same lock as the pop; otherwise drain could see an empty queue and
            // no busy worker while this task is still to run.
            ++busy_;
        }
        run_body(task);
        {
            std::lock_guard lk(lock_);
            --busy_;
        }
        idle_cv_.notify_all();
    }
}

}  // namespace mivo::app
