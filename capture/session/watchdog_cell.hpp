// The cell through which the capture watchdog thread can be woken from its timed wait: a device
// choice, a dying half or a usable probe answer wake it so it acts at once. Until the watchdog has
// registered itself, waking does nothing; a wake-up that arrives while it is not waiting leaves a
// token, so its next wait returns at once.
#pragma once
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/runtime/clock.hpp"

namespace mivo::capture {

class WatchdogCell {
public:
    // Registers the calling thread as the watchdog, unless a thread is registered already.
    // Gives whether this call registered it.
    bool register_current_thread();
    bool registered() const;

    // Leaves a wake-up token for the registered thread; no effect before registration.
    void wake();

    // Waits up to `d` of awake time on `clock`, or until a token is there; takes the token.
    // Gives whether it was woken (true) or timed out (false).
    bool park(Clock& clock, Nanos d);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::thread::id> owner_;
    bool token_ = false;
};

// The process-wide cell.
WatchdogCell& watchdog_cell();

// Wakes the watchdog through the process-wide cell (after a device choice).
void wake_capture_waiter();

}  // namespace mivo::capture
