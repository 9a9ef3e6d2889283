// One clock for the whole program: wall time, awake time and boot time.
// Every sleep, timed wait and deadline goes through a Clock so tests can run on VirtualClock.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace mivo {

using Nanos = std::chrono::nanoseconds;

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch (may jump when the user sets the time).
    virtual std::int64_t wall_ms() const = 0;
    // Time the machine was awake (CLOCK_MONOTONIC): stops while the machine sleeps.
    virtual Nanos awake() const = 0;
    // Time since boot including sleep (CLOCK_BOOTTIME).
    virtual Nanos boot() const = 0;
    // Sleeps for d of awake time.
    virtual void sleep_for(Nanos d) = 0;
    // Waits on cv (lk held on entry and exit) until pred() is true or awake() reaches deadline.
    // Returns pred()'s last value. Spurious wake-ups are handled inside.
    virtual bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Nanos awake_deadline,
                            const std::function<bool()>& pred) = 0;
    bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Nanos d,
                  const std::function<bool()>& pred) {
        return wait_until(lk, cv, deadline_after(awake(), d), pred);
    }
    // now + d, held at the largest time instead of overflowing (so a huge d means "no time limit").
    static Nanos deadline_after(Nanos now, Nanos d) {
        if (d > Nanos::zero() && now > Nanos::max() - d) return Nanos::max();
        return now + d;
    }
};

// The machine's clocks.
Clock& system_clock();

// A clock that moves only when a test moves it. Threads blocked in sleep_for/wait_until on it wake
// as soon as advance() passes their deadline (or their predicate turns true).
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(std::int64_t wall_ms_start = 1'700'000'000'000, Nanos awake_start = std::chrono::seconds(1000));
    std::int64_t wall_ms() const override;
    Nanos awake() const override;
    Nanos boot() const override;
    void sleep_for(Nanos d) override;
    bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Nanos awake_deadline,
                    const std::function<bool()>& pred) override;

    // Moves wall, awake and boot time forward together.
    void advance(Nanos d);
    // The machine slept for d: wall and boot time move, awake time does not.
    void sleep_machine(Nanos d);
    // The user set the wall clock.
    void set_wall_ms(std::int64_t ms);
    // Number of threads currently blocked in sleep_for/wait_until on this clock.
    int waiters() const;
    // Blocks (in real time, at most `limit`) until at least n threads are blocked on this clock.
    // Returns whether they are. A thread counted here is woken by the next advance() past its deadline.
    bool await_waiters(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct State;
    State* state_;
public:
    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;
};

// Milliseconds since the Unix epoch by the system clock.
std::int64_t unix_ms();

}  // namespace mivo
