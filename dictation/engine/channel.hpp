// An unbounded channel between threads: any number of senders, one receiver. A send never waits.
// The channel ends for the receiver when every sender is gone and nothing is queued; it ends for the
// senders when the receiver is gone (or closed it), and their sends are then dropped.
//
// A receiver may be watched instead of waited on: a watcher is called (on the sending thread, without
// the channel's lock) after each send and when the last sender goes, so an event loop can be woken.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime/clock.hpp"

namespace mivo::dictation {

template <class T>
struct ChannelState {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> items;
    int senders = 0;
    bool receiver_closed = false;
    std::function<void()> watcher;

    void wake() {
        std::function<void()> w;
        {
            std::lock_guard g(m);
            w = watcher;
        }
        cv.notify_all();
        if (w) w();
    }
};

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {
        if (s_) {
            std::lock_guard g(s_->m);
            ++s_->senders;
        }
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) {
        reset();
        s_ = std::move(o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the item; false (item dropped) when the receiver is gone or closed.
    bool send(T item) const {
        if (!s_) return false;
        {
            std::lock_guard g(s_->m);
            if (s_->receiver_closed) return false;
            s_->items.push_back(std::move(item));
        }
        s_->wake();
        return true;
    }
    // Whether the receiver has closed the channel (or there is no channel).
    bool closed() const {
        if (!s_) return true;
        std::lock_guard g(s_->m);
        return s_->receiver_closed;
    }
    bool valid() const { return s_ != nullptr; }
    void reset() {
        if (!s_) return;
        bool last;
        {
            std::lock_guard g(s_->m);
            last = --s_->senders == 0;
        }
        if (last) s_->wake();
        s_.reset();
    }

private:
    std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Waits for the next item; none once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::unique_lock lk(s_->m);
        s_->cv.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0; });
        return take_locked();
    }
    // Waits at most until the awake-time deadline on the clock; none on time-out or end.
    // `ended` (when given) tells the two apart.
    std::optional<T> recv_until(Clock& clock, Nanos deadline, bool* ended = nullptr) {
        std::unique_lock lk(s_->m);
        clock.wait_until(lk, s_->cv, deadline, [&] { return !s_->items.empty() || s_->senders == 0; });
        if (ended) *ended = s_->items.empty() && s_->senders == 0;
        return take_locked();
    }
    // The next item if one is queued.
    std::optional<T> try_recv(bool* ended = nullptr) {
        std::lock_guard g(s_->m);
        if (ended) *ended = s_->items.empty() && s_->senders == 0;
        return take_locked();
    }
    // Called after every send and when the last sender goes; replaces an earlier watcher.
    void watch(std::function<void()> w) {
        {
            std::lock_guard g(s_->m);
            s_->watcher = std::move(w);
        }
        s_->cv.notify_all();
    }
    // Closes the channel: later sends are dropped and the queued items freed.
    void close() {
        if (!s_) return;
        std::deque<T> freed;
        {
            std::lock_guard g(s_->m);
            s_->receiver_closed = true;
            s_->watcher = nullptr;
            freed.swap(s_->items);
        }
        s_.reset();
    }
    bool valid() const { return s_ != nullptr; }

private:
    std::optional<T> take_locked() {
        if (s_->items.empty()) return std::nullopt;
        T item = std::move(s_->items.front());
        s_->items.pop_front();
        return item;
    }
    std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto s = std::make_shared<ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace mivo::dictation
