// The connection to the PulseAudio server that the device queries (pulse_backend.cpp) and the
// record streams (pulse_capture.cpp) share: a threaded main loop ("mivo-pulse") and its context, the
// server's news through one subscription, and requests that wait at most kCallLimit.
#pragma once
#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/audio/audio.hpp"
#include "core/runtime/result.hpp"

namespace mivo::audio::linux_audio {

inline constexpr auto kCallLimit = std::chrono::seconds(2);

// A request PulseAudio turned down, with its reason (pa_strerror's words after ours).
Error refusal(pa_context* ctx, std::string_view what);
std::unexpected<Error> lost_server();
std::unexpected<Error> device_not_there();

// The PulseAudio connection: a threaded main loop and its context.
class Pulse {
public:
    ~Pulse();

    static Result<std::shared_ptr<Pulse>> connect(Nanos limit);

    // Device news goes to `changed` until remove_listener(the id given) has returned.
    std::uint64_t add_listener(std::function<void()> changed) {
        std::lock_guard g(listeners_m_);
        listeners_.emplace(++last_listener_, std::move(changed));
        return last_listener_;
    }
    void remove_listener(std::uint64_t id) {
        std::lock_guard g(listeners_m_);
        listeners_.erase(id);
    }

    void lock() { pa_threaded_mainloop_lock(ml_); }
    void unlock() { pa_threaded_mainloop_unlock(ml_); }
    pa_context* ctx() { return ctx_; }

    // Every news of the server (any device, stream or default that came, changed or went) calls
    // `changed` on the main loop's thread; false where the server took no subscription.
    bool subscribe(std::function<void()> changed) {
        std::lock_guard g(listeners_m_);
        changed_ = std::move(changed);
        return subscribed_;
    }
    bool alive() {
        std::lock_guard g(m_);
        return state_ == PA_CONTEXT_READY;
    }

    // Runs one request: start(ctx, userdata) makes the operation; the callbacks finish it by
    // calling done(userdata). Waits at most kCallLimit; a request that does not finish in time is
    // cancelled (no callback runs after that).
    struct Call {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool failed = false;
        void finish(bool ok) {
            {
                std::lock_guard g(m);
                done = true;
                failed = !ok;
            }
            cv.notify_all();
        }
    };
    template <class Start>
    AStatus run(Call& call, Start start) {
        lock();
        if (!alive()) {
            unlock();
            return lost_server();
        }
        pa_operation* op = start(ctx_);
        if (!op) {
            Error e = refusal(ctx_, "PulseAudio would not take the request");
            unlock();
            return std::unexpected(std::move(e));
        }
        unlock();
        bool finished;
        {
            std::unique_lock lk(call.m);
            finished = system_clock().wait_until(lk, call.cv, Clock::deadline_after(system_clock().awake(), kCallLimit),
                                                 [&] { return call.done; });
        }
        lock();
        if (!finished) {
            std::unique_lock lk(call.m);
            finished = call.done;  // it may have finished meanwhile
        }
        if (!finished) pa_operation_cancel(op);
        pa_operation_unref(op);
        unlock();
        if (!finished) return fail_with(Error::Kind::timed_out, "PulseAudio did not answer within 2 s");
        if (call.failed) {
            lock();
            Error e = refusal(ctx_, "PulseAudio could not answer the request");
            unlock();
            return std::unexpected(std::move(e));
        }
        return {};
    }

private:
    // On the main loop's thread. A device that came or went (a sink, a source) or a change of the
    // server (its default devices) is news to the device watches; every news, a stream's or a
    // device's volume and state too, goes to the watcher of every change.
    static void on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* ud);
    static void on_state(pa_context* c, void* ud);

    pa_threaded_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    pa_context_state_t state_ = PA_CONTEXT_UNCONNECTED;
    std::mutex listeners_m_;
    std::map<std::uint64_t, std::function<void()>> listeners_;
    std::uint64_t last_listener_ = 0;
    std::function<void()> changed_;  // the watcher of every change (under listeners_m_)
    bool subscribed_ = false;
};

// What a listing of the server's sinks or sources says of one device.
struct DeviceInfo {
    Endpoint endpoint;
    std::uint32_t index = 0;
    std::string monitor;  // sinks: the monitor source's name
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    bool muted = false;
};

}  // namespace mivo::audio::linux_audio
