/*
 * Lets other threads cut short the timed wait of one registered thread: wake sets a flag under the
 * mutex and notifies, and park waits for that flag.
 */
#include "capture/session/watchdog_cell.hpp"

namespace mivo::capture {

bool WatchdogCell::register_current_thread() {
    std::lock_guard lk(mu_);
    if (owner_) return false;
    owner_ = std::this_thread::get_id();
    return true;
}

bool WatchdogCell::registered() const {
    std::lock_guard lk(mu_);
    return owner_.has_value();
}

void WatchdogCell::wake() {
    {
        std::lock_guard lk(mu_);
        if (!owner_) return;
        token_ = true;
    }
    cv_.notify_all();
}

bool WatchdogCell::park(Clock& clock, Nanos d) {
    std::unique_lock lk(mu_);
    const bool woken = clock.wait_for(lk, cv_, d, [this] { return token_; });
    // Cleared under the same lock the wait returns with, so a later wake-up is kept for the next
    // park; several before one park count as one.
    token_ = false;
    return woken;
}

WatchdogCell& watchdog_cell() {
    // Never destroyed: the detached watchdog may be parked on it while the process ends.
    static WatchdogCell* const cell = new WatchdogCell();
    return *cell;
}

void wake_capture_waiter() { watchdog_cell().wake(); }

}  // namespace mivo::capture
