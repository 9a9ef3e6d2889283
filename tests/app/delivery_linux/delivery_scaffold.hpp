// What the delivery tests on a real X11 desktop share: an action at the end of a scope, however the
// test leaves it, and the system's clocks with the learning pass's long waits (1.5 s, then 3 s
// between its readings of the field) passing at once, so that it is done soon after the delivery.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/runtime/clock.hpp"

namespace mivo::app::testing {

struct AtExit {
    std::function<void()> done;
    ~AtExit() { done(); }
};

class QuickLearningClock final : public Clock {
public:
    std::int64_t wall_ms() const override { return system_clock().wall_ms(); }
    Nanos awake() const override { return system_clock().awake(); }
    Nanos boot() const override { return system_clock().boot(); }
    void sleep_for(Nanos d) override {
        if (d < std::chrono::milliseconds(1500)) system_clock().sleep_for(d);
    }
    bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Nanos deadline,
                    const std::function<bool()>& pred) override {
        return system_clock().wait_until(lk, cv, deadline, pred);
    }
};

}  // namespace mivo::app::testing
