/*
 * Gives each caller a numbered ticket; unlock wakes all waiters, because only the one whose ticket
 * is now served may go on.
 */
#include "service/client/upload_lock.hpp"

namespace mivo::service {

void FairLock::lock() {
    std::unique_lock lk(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lk, [&] { return serving_ == ticket; });
}

void FairLock::unlock() {
    {
        std::lock_guard lk(mutex_);
        ++serving_;
    }
    turn_.notify_all();
}

FairLock& live_upload_lock() {
    static FairLock lock;
    return lock;
}

}  // namespace mivo::service
