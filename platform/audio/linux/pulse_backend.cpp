#include "platform/audio/linux/pulse_backend.hpp"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "platform/audio/linux/arrival_times.hpp"
#include "platform/audio/linux/linux_names.hpp"

namespace mivo::audio::linux_audio {

namespace {

constexpr auto kCallLimit = std::chrono::seconds(2);
constexpr std::uint32_t kMaxPacketFrames = 4800;  // a packet holds at most 100 ms at 48 kHz
constexpr std::size_t kSpareBuffers = 4;          // packet buffers kept for reuse

// How much audio a record stream asks the server for at once: a quarter of its buffer, between
// 10 and 50 ms (a recording's streams, with a 1 s buffer, 50 ms; a dictation's microphone and a
// live meter, 100 ms, 25 ms). It is also the device latency the stream asks for, and a monitor's
// sink renders that far ahead: the frames of a larger fragment arrive in a block, and the time
// they were heard is known only to within it. Every fragment wakes the main loop's thread.
std::uint32_t record_fragment_frames(Nanos buffer, std::uint32_t rate) {
    const double secs = std::clamp(std::chrono::duration<double>(buffer).count() / 4.0, 0.010, 0.050);
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(secs * rate));
}

// How much audio goes to the sink at once: a tenth of the buffer, at least 10 ms. The server hands
// over its fragments (or a monitor's sink's smaller blocks, a few ms while something plays at a
// low latency) as they come; they wait in the queue, joined into packets, until this much is
// there, so that a recording's halves (a 1 s buffer) take their audio ten times a second and a
// dictation's microphone or a live meter (100 ms) every fragment.
Nanos record_batch_time(Nanos buffer) {
    return std::max<Nanos>(std::chrono::milliseconds(10), buffer / 10);
}

// A request PulseAudio turned down, with its reason (pa_strerror's words after ours).
Error refusal(pa_context* ctx, std::string_view what) {
    const int e = pa_context_errno(ctx);
    Error::Kind kind = Error::Kind::failed;
    switch (e) {
        case PA_ERR_ACCESS: kind = Error::Kind::denied; break;
        case PA_ERR_NOENTITY: kind = Error::Kind::no_device; break;
        case PA_ERR_NOTSUPPORTED: kind = Error::Kind::unsupported; break;
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_CONNECTIONTERMINATED:
        case PA_ERR_KILLED: kind = Error::Kind::unreachable; break;
        default: break;
    }
    return Error{kind, std::string(what) + ": " + pa_strerror(e)};
}

std::unexpected<Error> lost_server() {
    return fail_with(Error::Kind::unreachable, "the connection to PulseAudio is lost");
}

std::unexpected<Error> device_not_there() {
    return fail_with(Error::Kind::device_gone, "the device is no longer there");
}

std::string prop(const pa_proplist* p, const char* key) {
    if (!p) return {};
    const char* v = pa_proplist_gets(p, key);
    return v ? v : "";
}

// The PulseAudio connection: a threaded main loop and its context.
class Pulse {
public:
    ~Pulse() {
        if (ml_) {
            pa_threaded_mainloop_lock(ml_);
            if (ctx_) {
                pa_context_set_state_callback(ctx_, nullptr, nullptr);
                pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
                pa_context_disconnect(ctx_);
                pa_context_unref(ctx_);
            }
            pa_threaded_mainloop_unlock(ml_);
            pa_threaded_mainloop_stop(ml_);
            pa_threaded_mainloop_free(ml_);
        }
    }

    static Result<std::shared_ptr<Pulse>> connect(Nanos limit) {
        auto p = std::make_shared<Pulse>();
        p->ml_ = pa_threaded_mainloop_new();
        if (!p->ml_) return fail("no PulseAudio main loop");
        pa_threaded_mainloop_set_name(p->ml_, "mivo-pulse");
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Mivo");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "app.mivo.desktop");
        p->ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(p->ml_), "Mivo", props);
        pa_proplist_free(props);
        if (!p->ctx_) return fail("no PulseAudio context");
        pa_context_set_state_callback(p->ctx_, &Pulse::on_state, p.get());
        if (pa_threaded_mainloop_start(p->ml_) < 0) return fail("the PulseAudio main loop did not start");
        pa_threaded_mainloop_lock(p->ml_);
        const int rc = pa_context_connect(p->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        pa_threaded_mainloop_unlock(p->ml_);
        if (rc < 0) return fail(pa_strerror(pa_context_errno(p->ctx_)));
        std::unique_lock lk(p->m_);
        system_clock().wait_until(lk, p->cv_, Clock::deadline_after(system_clock().awake(), limit),
                                  [&] { return p->state_ == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(p->state_); });
        if (p->state_ != PA_CONTEXT_READY) return fail("the PulseAudio server did not answer");
        lk.unlock();
        // The server's news: devices that come, go or change, the streams that play and record on
        // them, and the server's default devices. One subscription serves the device watches (a
        // device that comes or goes, a default that changes) and the watcher of every change. A
        // server that turns the subscription down leaves the callers to look again on their timers.
        p->lock();
        pa_context_set_subscribe_callback(p->ctx_, &Pulse::on_event, p.get());
        if (pa_operation* op = pa_context_subscribe(
                p->ctx_,
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                    PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER),
                nullptr, nullptr)) {
            p->subscribed_ = true;
            pa_operation_unref(op);
        }
        p->unlock();
        return p;
    }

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
    static void on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* ud) {
        auto* p = static_cast<Pulse*>(ud);
        const unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        const bool device = (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
                            (type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_REMOVE);
        std::lock_guard g(p->listeners_m_);
        if (p->changed_) p->changed_();
        if (!device && facility != PA_SUBSCRIPTION_EVENT_SERVER) return;
        for (auto& [id, changed] : p->listeners_) changed();
    }

    static void on_state(pa_context* c, void* ud) {
        auto* p = static_cast<Pulse*>(ud);
        {
            std::lock_guard g(p->m_);
            p->state_ = pa_context_get_state(c);
        }
        p->cv_.notify_all();
    }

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

// A listener of the device news, taken off when destroyed.
class PulseDeviceWatch final : public DeviceWatch {
public:
    PulseDeviceWatch(std::shared_ptr<Pulse> pulse, std::function<void()> changed)
        : pulse_(std::move(pulse)), id_(pulse_->add_listener(std::move(changed))) {}
    ~PulseDeviceWatch() override { pulse_->remove_listener(id_); }

private:
    std::shared_ptr<Pulse> pulse_;
    std::uint64_t id_;
};

struct DeviceInfo {
    Endpoint endpoint;
    std::uint32_t index = 0;
    std::string monitor;  // sinks: the monitor source's name
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    bool muted = false;
};

template <class Info>
DeviceInfo device_info(const Info* i, Flow flow) {
    DeviceInfo d;
    d.endpoint.id = i->name ? i->name : "";
    d.endpoint.name = i->description ? i->description : "";
    d.endpoint.flow = flow;
    d.endpoint.active = true;
    d.endpoint.connection = connection_word(prop(i->proplist, "device.bus"), prop(i->proplist, "device.api"));
    d.index = i->index;
    d.rate = i->sample_spec.rate;
    d.channels = i->sample_spec.channels;
    d.muted = i->mute != 0;
    return d;
}

struct ListCall : Pulse::Call {
    std::vector<DeviceInfo> devices;
};

// One PulseAudio record stream, on a source or on a sink's monitor (the loopback of an output). Its
// read callback, on the main loop's thread, joins what the server hands over into packets and
// pushes them into the sink once a batch is there, each stamped with the time its first frame was
// heard; a stream that fails tells the sink so.
class PulseCapture final : public CaptureStream {
public:
    PulseCapture(std::shared_ptr<Pulse> pulse, DeviceInfo device, const MixFormat& format, Nanos buffer)
        : pulse_(std::move(pulse)), device_(std::move(device)), format_(format), buffer_(buffer) {}
    ~PulseCapture() override { stop(); }

    // Makes the stream, corked, and waits until the server has set it up.
    AStatus connect() {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format_.rate, static_cast<std::uint8_t>(format_.channels)};
        const std::uint32_t fragment = record_fragment_frames(buffer_, format_.rate);
        fragment_time_ = std::chrono::duration_cast<Nanos>(
            std::chrono::duration<double>(static_cast<double>(fragment) / format_.rate));
        batch_time_ = record_batch_time(buffer_);
        batch_frames_ = std::max<std::uint64_t>(
            1, static_cast<std::uint64_t>(std::chrono::duration<double>(batch_time_).count() * format_.rate));
        pulse_->lock();
        stream_ = pa_stream_new(pulse_->ctx(), "Mivo capture", &spec, nullptr);
        if (!stream_) {
            Error e = refusal(pulse_->ctx(), "PulseAudio would not make a capture stream");
            pulse_->unlock();
            return std::unexpected(std::move(e));
        }
        // A stream stays on its device: when the device goes, the stream fails (as an unplugged
        // device does) instead of moving silently to another device.
        pa_stream_set_state_callback(stream_, &PulseCapture::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseCapture::on_read, this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xFF, sizeof attr);
        attr.fragsize = static_cast<std::uint32_t>(pa_frame_size(&spec) * fragment);
        const std::string source = device_.endpoint.flow == Flow::render ? device_.monitor : device_.endpoint.id;
        const int rc = pa_stream_connect_record(
            stream_, source.c_str(), &attr,
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE));
        std::optional<Error> refused;
        if (rc < 0) refused = refusal(pulse_->ctx(), "PulseAudio would not connect the capture stream");
        pulse_->unlock();
        if (refused) return std::unexpected(std::move(*refused));
        std::unique_lock lk(m_);
        system_clock().wait_until(lk, cv_, Clock::deadline_after(system_clock().awake(), kCallLimit),
                                  [&] { return ready_ || dead_; });
        if (dead_) return device_not_there();
        if (!ready_) return fail_with(Error::Kind::timed_out, "PulseAudio did not open the capture stream within 2 s");
        return {};
    }

    const MixFormat& format() const override { return format_; }

    AStatus start(CaptureSink& sink) override {
        if (!stream_) return fail_with(Error::Kind::failed, "the capture stream was closed");
        pulse_->lock();
        const bool again = started_;
        if (!again) {
            started_ = true;
            sink_ = &sink;
            times_.emplace(format_.rate, fragment_time_);
        }
        pulse_->unlock();
        if (again) return fail_with(Error::Kind::failed, "the capture stream was started before");
        auto st = cork(false);
        if (!st) {
            pulse_->lock();
            sink_ = nullptr;
            pulse_->unlock();
        }
        return st;
    }

    // Disconnects the stream: no callback runs once the main loop's lock is ours, and none after.
    void stop() override {
        if (!stream_) return;
        pulse_->lock();
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        sink_ = nullptr;
        queue_.clear();
        pulse_->unlock();
    }

private:
    struct Queued {
        std::vector<std::byte> data;  // empty for a hole: silence
        std::uint32_t frames = 0;
        std::uint64_t position = 0;
        Nanos arrived{0};  // boot clock: when its first frames arrived
    };

    // A packet's buffer, empty, with room for `bytes`: one of a packet handed out before when
    // there is one.
    std::vector<std::byte> fresh_buffer(std::size_t bytes) {
        std::vector<std::byte> b;
        if (!spare_.empty()) {
            b = std::move(spare_.back());
            spare_.pop_back();
            b.clear();
        }
        b.reserve(bytes);
        return b;
    }
    // Keeps the buffer of a packet done with for a later packet.
    void recycle(std::vector<std::byte> b) {
        if (b.capacity() > 0 && spare_.size() < kSpareBuffers) spare_.push_back(std::move(b));
    }

    // The queued packets may go out: the stream's first block has settled, and a batch is there or
    // its first packet has waited a batch's time.
    bool ready(Nanos now) const {
        if (queue_.empty()) return false;
        if (times_ && !times_->settled(now)) return false;
        return queued_frames_ >= batch_frames_ || now - queue_.front().arrived >= batch_time_;
    }

    // Hands every queued packet to the sink, stamped on the arrival line as it stands now.
    void deliver() {
        for (Queued& q : queue_) {
            Packet p;
            p.data = std::span<const std::byte>(q.data.data(), q.data.size());
            p.frames = q.frames;
            p.position = q.position;
            const Nanos heard = times_ ? times_->heard_at(q.position) : Nanos(0);
            if (heard.count() > 0) p.heard_at = heard;
            if (sink_) sink_->packet(p);
            recycle(std::move(q.data));
        }
        queue_.clear();
        queued_frames_ = 0;
    }

    AStatus cork(bool on) {
        Pulse::Call call;
        auto st = pulse_->run(call, [&](pa_context*) {
            return pa_stream_cork(
                stream_, on ? 1 : 0, [](pa_stream*, int ok, void* ud) { static_cast<Pulse::Call*>(ud)->finish(ok != 0); },
                &call);
        });
        if (!st) return st;
        std::lock_guard g(m_);
        if (dead_) return device_not_there();
        return {};
    }

    // On the main loop's thread, its lock held.
    static void on_state(pa_stream* s, void* ud) {
        auto* self = static_cast<PulseCapture*>(ud);
        const pa_stream_state_t st = pa_stream_get_state(s);
        const bool died = st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
        {
            std::lock_guard g(self->m_);
            if (st == PA_STREAM_READY) self->ready_ = true;
            if (died) self->dead_ = true;
        }
        self->cv_.notify_all();
        if (died && self->sink_) {
            CaptureSink* sink = std::exchange(self->sink_, nullptr);
            const bool server = pa_context_get_state(pa_stream_get_context(s)) != PA_CONTEXT_READY;
            sink->ended(server ? Error{Error::Kind::unreachable, "the connection to PulseAudio was lost"}
                               : Error{Error::Kind::device_gone, "the device was unplugged or reconfigured"});
        }
    }

    // On the main loop's thread, its lock held: notes when the readable frames arrived, moves every
    // readable fragment into the packet queue and hands the queue on once a batch is there.
    static void on_read(pa_stream* s, std::size_t nbytes, void* ud) {
        auto* self = static_cast<PulseCapture*>(ud);
        const std::size_t frame = self->format_.block_align();
        const Nanos now = system_clock().boot();
        // Nothing more arrives while this runs: the server's data comes in on this thread. The
        // callback is given what is readable (asking again costs a library call, with its fork
        // check, for every block).
        std::size_t readable = nbytes;
        const bool live = self->sink_ != nullptr;
        if (live && readable > 0 && self->times_)
            self->times_->arrived(now, self->position_ + (self->pending_.size() + readable) / frame);
        while (readable > 0) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
            readable = readable > n ? readable - n : 0;
            if (live) self->take(static_cast<const std::byte*>(data), n, frame, now);
            pa_stream_drop(s);
        }
        if (live && self->ready(now)) self->deliver();
    }

    // The fragment's whole frames join the packet queue, each copied once from the server's memory
    // into a buffer of a packet handed out before (no allocation once the stream runs); a partial
    // frame at its end waits in `pending_` for the next fragment. No data (a hole) gives silence.
    void take(const std::byte* data, std::size_t n, std::size_t frame, Nanos now) {
        std::size_t whole = (pending_.size() + n) / frame;
        std::size_t used = 0;  // bytes of the fragment in packets so far
        const bool hole = data == nullptr;
        while (whole > 0) {
            // The frames join the last queued packet while it has room and is of their kind.
            const bool join = !queue_.empty() && queue_.back().data.empty() == hole && queue_.back().frames < kMaxPacketFrames;
            if (!join) {
                Queued q;
                q.position = position_;
                q.arrived = now;
                if (!hole) q.data = fresh_buffer(static_cast<std::size_t>(kMaxPacketFrames) * frame);
                queue_.push_back(std::move(q));
            }
            Queued& q = queue_.back();
            const std::uint32_t frames =
                static_cast<std::uint32_t>(std::min<std::size_t>(whole, kMaxPacketFrames - q.frames));
            const std::size_t bytes = static_cast<std::size_t>(frames) * frame;
            if (!hole) {
                const std::size_t carried = std::min(pending_.size(), bytes);
                q.data.insert(q.data.end(), pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(carried));
                q.data.insert(q.data.end(), data + used, data + used + (bytes - carried));
                used += bytes - carried;
            } else {
                used += bytes - std::min(pending_.size(), bytes);
            }
            q.frames += frames;
            pending_.clear();
            position_ += frames;
            whole -= frames;
            queued_frames_ += frames;
        }
        if (!hole) pending_.insert(pending_.end(), data + used, data + n);
        else pending_.insert(pending_.end(), n - used, std::byte{0});
    }

    std::shared_ptr<Pulse> pulse_;
    DeviceInfo device_;
    MixFormat format_;
    Nanos buffer_;
    pa_stream* stream_ = nullptr;

    // Set up by connect, read by its wait.
    std::mutex m_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool dead_ = false;

    // Under the main loop's lock.
    bool started_ = false;
    CaptureSink* sink_ = nullptr;
    std::deque<Queued> queue_;
    std::uint64_t queued_frames_ = 0;  // frames in queue_
    std::optional<ArrivalTimes> times_;  // from the start
    Nanos fragment_time_{0};
    Nanos batch_time_{0};
    std::uint64_t batch_frames_ = 1;
    std::vector<std::byte> pending_;   // less than one frame
    std::vector<std::vector<std::byte>> spare_;  // buffers of packets done with
    std::uint64_t position_ = 0;
};

class PulseBackend final : public Backend {
public:
    explicit PulseBackend(std::shared_ptr<Pulse> p) : pulse_(std::move(p)) {}

    Clock& clock() override { return system_clock(); }

    AStatus reachable() override {
        if (!pulse_->alive()) return lost_server();
        return {};
    }

    bool watch_changes(std::function<void()> changed) override { return pulse_->subscribe(std::move(changed)); }

    AResult<std::vector<Endpoint>> endpoints(Flow flow) override {
        auto list = devices(flow);
        if (!list) return std::unexpected(list.error());
        std::vector<Endpoint> out;
        for (auto& d : *list) out.push_back(d.endpoint);
        return out;
    }

    AResult<Endpoint> default_endpoint(Flow flow, Role role) override {
        if (role == Role::phone)
            return fail_with(Error::Kind::unsupported, "PulseAudio keeps no separate default device for calls");
        auto names = defaults();
        if (!names) return std::unexpected(names.error());
        const std::string& want = flow == Flow::capture ? names->second : names->first;
        auto d = want.empty() ? std::nullopt : device(want, flow);
        if (!d)
            return fail_with(Error::Kind::no_device,
                             flow == Flow::capture ? "PulseAudio has no default input" : "PulseAudio has no default output");
        return d->endpoint;
    }

    std::optional<Endpoint> find_endpoint(std::string_view id, Flow flow) override {
        auto d = device(std::string(id), flow);
        if (!d) return std::nullopt;
        return d->endpoint;
    }

    // The device's rate and channels; the server converts its samples to 32-bit float for us.
    AResult<MixFormat> capture_format(const Endpoint& endpoint) override {
        auto d = device_of(endpoint);
        if (!d) return std::unexpected(d.error());
        return MixFormat{d->rate, d->channels, SampleType::float32, 32};
    }

    AResult<std::unique_ptr<CaptureStream>> open_capture(const Endpoint& endpoint, const MixFormat& format,
                                                         Nanos buffer) override {
        if (!format.is_float32() || format.rate == 0 || format.channels == 0 || format.channels > PA_CHANNELS_MAX)
            return fail_with(Error::Kind::unsupported, "PulseAudio cannot capture " + std::to_string(format.channels) +
                                                           " channels of " + std::to_string(format.bits_per_sample) +
                                                           "-bit samples at " + std::to_string(format.rate) + " Hz");
        auto d = device_of(endpoint);
        if (!d) return std::unexpected(d.error());
        auto stream = std::make_unique<PulseCapture>(pulse_, std::move(*d), format, buffer);
        if (auto s = stream->connect(); !s) return std::unexpected(s.error());
        return stream;
    }

    AResult<std::unique_ptr<CaptureStream>> open_process_loopback(std::uint32_t, LoopbackMode, Nanos) override {
        return fail_with(Error::Kind::unsupported, "PulseAudio offers no per-process loopback");
    }

    // A sink's monitor delivers all the time, silence included, and a record stream on it keeps
    // the sink from being suspended: nothing needs to play there.
    AResult<std::unique_ptr<OutputHold>> hold_output(const Endpoint&) override { return std::unique_ptr<OutputHold>(); }

    std::unique_ptr<DeviceWatch> watch_devices(std::function<void()> changed) override {
        return std::make_unique<PulseDeviceWatch>(pulse_, std::move(changed));
    }

    AResult<bool> muted(const Endpoint& endpoint) override {
        auto d = device_of(endpoint);
        if (!d) return std::unexpected(d.error());
        return d->muted;
    }

    AResult<std::vector<AudioSession>> sessions(const Endpoint& endpoint) override {
        auto d = device_of(endpoint);
        if (!d) return std::unexpected(d.error());
        struct SessionCall : Pulse::Call {
            std::uint32_t index = 0;
            std::vector<std::pair<AudioSession, std::string>> found;
        } call;
        call.index = d->index;
        AStatus st;
        if (endpoint.flow == Flow::render) {
            st = pulse_->run(call, [&](pa_context* ctx) {
                return pa_context_get_sink_input_info_list(
                    ctx,
                    [](pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
                        auto* c = static_cast<SessionCall*>(ud);
                        if (eol) return c->finish(eol > 0);
                        if (i->sink != c->index) return;
                        c->found.push_back(session_of(i->proplist, i->corked));
                    },
                    &call);
            });
        } else {
            st = pulse_->run(call, [&](pa_context* ctx) {
                return pa_context_get_source_output_info_list(
                    ctx,
                    [](pa_context*, const pa_source_output_info* i, int eol, void* ud) {
                        auto* c = static_cast<SessionCall*>(ud);
                        if (eol) return c->finish(eol > 0);
                        if (i->source != c->index) return;
                        c->found.push_back(session_of(i->proplist, i->corked));
                    },
                    &call);
            });
        }
        if (!st) return std::unexpected(st.error());
        std::vector<AudioSession> out;
        std::lock_guard g(names_m_);
        for (auto& [s, binary] : call.found) {
            if (s.process_id != 0 && !binary.empty()) binaries_[s.process_id] = binary;
            out.push_back(s);
        }
        return out;
    }

    std::optional<std::string> process_program_name(std::uint32_t pid) override {
        std::string binary;
        {
            std::lock_guard g(names_m_);
            auto it = binaries_.find(pid);
            if (it != binaries_.end()) binary = it->second;
        }
        if (binary.empty()) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            if (!comm || !std::getline(comm, binary)) return std::nullopt;
        }
        const auto slash = binary.find_last_of('/');
        if (slash != std::string::npos) binary = binary.substr(slash + 1);
        if (binary.empty()) return std::nullopt;
        return meeting_list_name(binary);
    }

    std::uint32_t own_process_id() override { return static_cast<std::uint32_t>(::getpid()); }
    OsVersion& os_version() override { return no_os_version(); }
    std::optional<std::string> mic_switch_setting(ConsentSwitch) override { return std::nullopt; }

private:
    static std::pair<AudioSession, std::string> session_of(const pa_proplist* props, int corked) {
        const std::string pid = prop(props, PA_PROP_APPLICATION_PROCESS_ID);
        std::uint64_t n = 0;
        for (char ch : pid) {
            if (ch < '0' || ch > '9' || n > 0xFFFFFFFFull) {
                n = 0;
                break;
            }
            n = n * 10 + static_cast<unsigned>(ch - '0');
        }
        if (n > 0xFFFFFFFFull || pid.empty()) n = 0;
        return {AudioSession{static_cast<std::uint32_t>(n), corked == 0}, prop(props, PA_PROP_APPLICATION_PROCESS_BINARY)};
    }

    AResult<std::vector<DeviceInfo>> devices(Flow flow) {
        ListCall call;
        AStatus st;
        if (flow == Flow::render) {
            st = pulse_->run(call, [&](pa_context* ctx) {
                return pa_context_get_sink_info_list(
                    ctx,
                    [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
                        auto* c = static_cast<ListCall*>(ud);
                        if (eol) return c->finish(eol > 0);
                        DeviceInfo d = device_info(i, Flow::render);
                        d.monitor = i->monitor_source_name ? i->monitor_source_name : "";
                        c->devices.push_back(std::move(d));
                    },
                    &call);
            });
        } else {
            st = pulse_->run(call, [&](pa_context* ctx) {
                return pa_context_get_source_info_list(
                    ctx,
                    [](pa_context*, const pa_source_info* i, int eol, void* ud) {
                        auto* c = static_cast<ListCall*>(ud);
                        if (eol) return c->finish(eol > 0);
                        if (i->monitor_of_sink != PA_INVALID_INDEX) return;  // a monitor is no microphone
                        c->devices.push_back(device_info(i, Flow::capture));
                    },
                    &call);
            });
        }
        if (!st) return std::unexpected(st.error());
        return std::move(call.devices);
    }

    std::optional<DeviceInfo> device(const std::string& id, Flow flow) {
        auto list = devices(flow);
        if (!list) return std::nullopt;
        for (auto& d : *list)
            if (d.endpoint.id == id) return std::move(d);
        return std::nullopt;
    }

    // The device an endpoint the caller found names: the server's failure, or device_gone when it
    // is no longer there.
    AResult<DeviceInfo> device_of(const Endpoint& endpoint) {
        auto list = devices(endpoint.flow);
        if (!list) return std::unexpected(list.error());
        for (auto& d : *list)
            if (d.endpoint.id == endpoint.id) return std::move(d);
        return device_not_there();
    }

    // {default sink, default source}.
    AResult<std::pair<std::string, std::string>> defaults() {
        struct InfoCall : Pulse::Call {
            std::string sink, source;
        } call;
        auto st = pulse_->run(call, [&](pa_context* ctx) {
            return pa_context_get_server_info(
                ctx,
                [](pa_context*, const pa_server_info* i, void* ud) {
                    auto* c = static_cast<InfoCall*>(ud);
                    if (i) {
                        c->sink = i->default_sink_name ? i->default_sink_name : "";
                        c->source = i->default_source_name ? i->default_source_name : "";
                    }
                    c->finish(i != nullptr);
                },
                &call);
        });
        if (!st) return std::unexpected(st.error());
        return std::pair{call.sink, call.source};
    }

    std::shared_ptr<Pulse> pulse_;
    std::mutex names_m_;
    std::map<std::uint32_t, std::string> binaries_;
};

}  // namespace

Result<std::shared_ptr<Backend>> connect_pulse(Nanos limit) {
    auto p = Pulse::connect(limit);
    if (!p) return fail(p.error());
    return std::shared_ptr<Backend>(std::make_shared<PulseBackend>(std::move(*p)));
}

}  // namespace mivo::audio::linux_audio
