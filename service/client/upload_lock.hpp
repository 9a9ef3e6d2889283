// One process-wide lock that keeps a live push and the finishing of a recording from its
// stretches from running at the same time. Waiters get it in the order they arrived.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace mivo::service {

class FairLock {
public:
    void lock();
    void unlock();

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

FairLock& live_upload_lock();

}  // namespace mivo::service
