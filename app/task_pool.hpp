// The async runtime that asynchronous command bodies run on: a fixed pool of threads
// ("mivo-task-<n>"). Every task is run once; stop() waits for the running ones and drops the rest.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mivo::app {

class TaskPool {
public:
    explicit TaskPool(unsigned threads = 4);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Answers false (and drops the task) once the pool has stopped.
    bool post(std::function<void()> task);
    void stop();
    // Blocks until no task is queued or running (tests).
    void drain();

private:
    void work();
    std::mutex lock_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    unsigned busy_ = 0;
    bool stopping_ = false;
};

}  // namespace mivo::app
