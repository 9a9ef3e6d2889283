// A value behind a lock that can be poisoned: when a holder's scope ends by an exception, or the
// holder calls poison(), the lock is marked, and every later lock() says so. Callers decide what a
// poisoned lock means to them: use the value all the same, give up with a failure sentence, or treat
// it as a program fault (lock_or_fault).
#pragma once
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/runtime/clock.hpp"
#include "core/runtime/fault.hpp"

namespace mivo {

template <class T>
class Guarded {
public:
    // Holds the lock until it ends (or unlock()). Movable, not copyable.
    class Guard {
    public:
        Guard(Guard&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), uncaught_(o.uncaught_), was_poisoned_(o.was_poisoned_) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                owner_ = std::exchange(o.owner_, nullptr);
                uncaught_ = o.uncaught_;
                was_poisoned_ = o.was_poisoned_;
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        // Whether an earlier holder left the lock poisoned.
        bool poisoned() const { return was_poisoned_; }
        bool owns_lock() const { return owner_ != nullptr; }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

        // Marks the lock poisoned now: the value may be left half-changed.
        void poison() {
            if (owner_) owner_->poisoned_.store(true);
        }
        // Releases the lock before the guard ends (poisoning it if an exception is unwinding).
        void unlock() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true);
            std::exchange(owner_, nullptr)->release();
        }

    private:
        friend class Guarded;
        explicit Guard(Guarded* owner)
            : owner_(owner), uncaught_(std::uncaught_exceptions()), was_poisoned_(owner->poisoned_.load()) {}
        Guarded* owner_;
        int uncaught_;
        bool was_poisoned_;
    };

    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Waits for the lock. The guard tells whether the lock was poisoned; it holds the lock either way.
    Guard lock() {
        m_.lock();
        return Guard(this);
    }

    // The lock, or a program fault "<what> lock was poisoned" when it was.
    // The fault names the caller's place.
    Guard lock_or_fault(std::string_view what, std::source_location where = std::source_location::current()) {
        Guard g = lock();
        if (g.poisoned()) {
            g.unlock();
            program_fault(std::string(what) + " lock was poisoned", where);
        }
        return g;
    }

    // The lock if it is free now.
    std::optional<Guard> try_lock() {
        if (!m_.try_lock()) return std::nullopt;
        return Guard(this);
    }

    // The lock if it comes free within d of the clock's awake time.
    std::optional<Guard> try_lock_for(Clock& clock, Nanos d) {
        if (m_.try_lock()) return Guard(this);
        bool got = false;
        std::unique_lock gate(gate_);
        clock.wait_until(gate, released_, Clock::deadline_after(clock.awake(), d), [&] {
            if (!got) got = m_.try_lock();
            return got;
        });
        if (!got) return std::nullopt;
        return Guard(this);
    }

    bool is_poisoned() const { return poisoned_.load(); }
    // For a holder that repaired the value.
    void clear_poison() { poisoned_.store(false); }

private:
    void release() {
        m_.unlock();
        // Timed lockers wait on the gate; taking it orders this wake-up after their last try.
        { std::lock_guard g(gate_); }
        released_.notify_all();
    }

    std::mutex m_;
    std::mutex gate_;
    std::condition_variable released_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace mivo
