// The machine's clocks (CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME) and the virtual clock of the tests.
#include "core/runtime/clock.hpp"

#include <time.h>

#include <cerrno>
#include <list>

namespace mivo {

namespace {

Nanos read_clock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + Nanos(ts.tv_nsec);
}

class SystemClock final : public Clock {
public:
    std::int64_t wall_ms() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(read_clock(CLOCK_REALTIME)).count();
    }
    Nanos awake() const override { return read_clock(CLOCK_MONOTONIC); }
    Nanos boot() const override { return read_clock(CLOCK_BOOTTIME); }

    void sleep_for(Nanos d) override {
        if (d <= Nanos::zero()) return;
        const Nanos until = deadline_after(awake(), d);
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(until).count());
        ts.tv_nsec = static_cast<long>((until - std::chrono::seconds(ts.tv_sec)).count());
        // An absolute deadline survives interruption by signals without drifting.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }

    bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Nanos awake_deadline,
                    const std::function<bool()>& pred) override {
        // std::chrono::steady_clock counts CLOCK_MONOTONIC from its zero, as awake() does.
        using Steady = std::chrono::steady_clock;
        const Steady::time_point deadline{std::chrono::duration_cast<Steady::duration>(awake_deadline)};
        return cv.wait_until(lk, deadline, pred);
    }
};

}  // namespace

Clock& system_clock() {
    // Never destroyed: detached threads (the capture watchdog, the day worker, heartbeats) may
    // still wait on it while the process ends.
    static SystemClock* const clock = new SystemClock();
    return *clock;
}

std::int64_t unix_ms() { return system_clock().wall_ms(); }

// One registered waiter: the caller's mutex and condition variable, and its awake deadline.
// `notifying` counts advance() calls that are about to touch the caller's mutex and condition
// variable; the waiter does not return (and so does not let them be destroyed) while it is above 0.
struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    Nanos deadline;
    bool active = true;
    int notifying = 0;
};

struct VirtualClock::State {
    State(std::int64_t w, Nanos a) : wall_ms(w), awake(a), boot(a) {}
    mutable std::mutex m;
    std::condition_variable changed;  // waiter registry changed, or a notification finished
    std::int64_t wall_ms;
    Nanos awake;
    Nanos boot;
    std::list<Waiter> waiters;
    int blocked = 0;
};

VirtualClock::VirtualClock(std::int64_t wall_ms_start, Nanos awake_start)
    : state_(new State(wall_ms_start, awake_start)) {}

VirtualClock::~VirtualClock() { delete state_; }

std::int64_t VirtualClock::wall_ms() const {
    std::lock_guard g(state_->m);
    return state_->wall_ms;
}

Nanos VirtualClock::awake() const {
    std::lock_guard g(state_->m);
    return state_->awake;
}

Nanos VirtualClock::boot() const {
    std::lock_guard g(state_->m);
    return state_->boot;
}

void VirtualClock::sleep_for(Nanos d) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    wait_until(lk, cv, deadline_after(awake(), d), [] { return false; });
}

bool VirtualClock::wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Nanos awake_deadline,
                              const std::function<bool()>& pred) {
    State& s = *state_;
    std::list<Waiter>::iterator me;
    {
        std::lock_guard g(s.m);
        me = s.waiters.insert(s.waiters.end(), Waiter{lk.mutex(), &cv, awake_deadline});
        ++s.blocked;
    }
    s.changed.notify_all();

    // The caller's lock is held from here until cv.wait releases it, and advance() takes that lock
    // before it notifies, so a deadline passed between the check and the wait is never missed.
    bool result = false;
    for (;;) {
        if (awake() >= awake_deadline) {
            result = pred();
            break;
        }
        if (pred()) {
            result = true;
            break;
        }
        cv.wait(lk);
    }

    std::unique_lock g(s.m);
    me->active = false;
    if (me->notifying > 0) {
        // An advance() is about to lock the caller's mutex: let it through before returning.
        g.unlock();
        lk.unlock();
        g.lock();
        s.changed.wait(g, [&] { return me->notifying == 0; });
        g.unlock();
        lk.lock();
        g.lock();
        if (!result) result = pred();
    }
    s.waiters.erase(me);
    --s.blocked;
    g.unlock();
    s.changed.notify_all();
    return result;
}

void VirtualClock::advance(Nanos d) {
    if (d < Nanos::zero()) d = Nanos::zero();  // awake and boot time never run backwards
    State& s = *state_;
    std::list<Waiter*> due;
    {
        std::lock_guard g(s.m);
        s.wall_ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        s.awake += d;
        s.boot += d;
        for (Waiter& w : s.waiters) {
            if (w.active && w.deadline <= s.awake) {
                ++w.notifying;
                due.push_back(&w);
            }
        }
    }
    for (Waiter* w : due) {
        // Taking the waiter's own lock orders this notification after its last look at the time.
        { std::lock_guard wg(*w->mutex); }
        w->cv->notify_all();
        {
            std::lock_guard g(s.m);
            --w->notifying;
        }
        s.changed.notify_all();
    }
}

void VirtualClock::sleep_machine(Nanos d) {
    if (d < Nanos::zero()) d = Nanos::zero();
    std::lock_guard g(state_->m);
    state_->wall_ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    state_->boot += d;
}

void VirtualClock::set_wall_ms(std::int64_t ms) {
    std::lock_guard g(state_->m);
    state_->wall_ms = ms;
}

int VirtualClock::waiters() const {
    std::lock_guard g(state_->m);
    return state_->blocked;
}

bool VirtualClock::await_waiters(int n, std::chrono::milliseconds limit) const {
    std::unique_lock g(state_->m);
    return state_->changed.wait_for(g, limit, [&] { return state_->blocked >= n; });
}

}  // namespace mivo
