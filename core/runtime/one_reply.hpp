// A channel that carries one reply from a worker thread to the thread that waits for it, with a
// time limit on the waiter's clock. The worker may answer after the waiter gave up: the reply then
// goes nowhere. When the worker's sending end goes away without a reply, the waiter learns so.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/runtime/clock.hpp"

namespace mivo {

template <class T>
class OneReply {
public:
    enum class Outcome { reply, timed_out, closed };

    // The sending end; dropping it without a reply closes the channel.
    class Sender {
    public:
        explicit Sender(std::shared_ptr<OneReply> ch) : ch_(std::move(ch)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        ~Sender() { close(); }
        void send(T value) {
            if (!ch_) return;
            {
                std::lock_guard g(ch_->m_);
                if (!ch_->value_) ch_->value_ = std::move(value);
            }
            ch_->cv_.notify_all();
            ch_.reset();
        }
        void close() {
            if (!ch_) return;
            {
                std::lock_guard g(ch_->m_);
                ch_->closed_ = true;
            }
            ch_->cv_.notify_all();
            ch_.reset();
        }

    private:
        std::shared_ptr<OneReply> ch_;
    };

    static std::shared_ptr<OneReply> make() { return std::make_shared<OneReply>(); }

    // Waits until awake time reaches the deadline (one look when it has passed already).
    Outcome wait_until(Clock& clock, Nanos deadline, std::optional<T>& out) {
        std::unique_lock lk(m_);
        clock.wait_until(lk, cv_, deadline, [&] { return value_.has_value() || closed_; });
        if (value_) {
            out = std::move(value_);
            value_.reset();
            return Outcome::reply;
        }
        return closed_ ? Outcome::closed : Outcome::timed_out;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<T> value_;
    bool closed_ = false;
};

}  // namespace mivo
