#include "platform/audio/linux/pulse_backend.hpp"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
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

// How much audio the reader is woken for: a tenth of the buffer, at least 10 ms. The server hands
// over its fragments (or a monitor's sink's smaller blocks, a few ms while something plays at a
// low latency) as they come; they wait in the queue, joined into packets, until this much is
// there, so that a recording's halves (a 1 s buffer) wake ten times a second and a dictation's
// microphone or a live meter (100 ms) for every fragment, as before.
Nanos record_batch_time(Nanos buffer) {
    return std::max<Nanos>(std::chrono::milliseconds(10), buffer / 10);
}

std::unexpected<Error> err(std::uint32_t code, std::string message = {}) {
    if (message.empty()) message = message_for_code(code);
    return fail_code(code, std::move(message));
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
        return p;
    }

    void lock() { pa_threaded_mainloop_lock(ml_); }
    void unlock() { pa_threaded_mainloop_unlock(ml_); }
    pa_context* ctx() { return ctx_; }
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
            return err(codes::kServiceNotRunning);
        }
        pa_operation* op = start(ctx_);
        unlock();
        if (!op) return err(codes::kFail, pa_strerror(pa_context_errno(ctx_)));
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
        if (!finished) return err(codes::kTimeout);
        if (call.failed) return err(codes::kFail, pa_strerror(pa_context_errno(ctx_)));
        return {};
    }

private:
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

// One PulseAudio stream: a record stream (a source, or a sink's monitor) or a playback stream.
class PulseClient final : public AudioClient {
public:
    PulseClient(std::shared_ptr<Pulse> pulse, DeviceInfo device) : pulse_(std::move(pulse)), device_(std::move(device)) {}
    ~PulseClient() override { disconnect(); }

    // The device's rate and channels; the server converts its samples to 32-bit float for us, as
    // a shared-mode mix format is.
    AResult<MixFormat> mix_format() override {
        return MixFormat{device_.rate, device_.channels, SampleType::float32, 32};
    }

    AStatus initialize(std::uint32_t flags, Nanos buffer, const MixFormat& format, const std::optional<SessionGuid>&) override {
        if (stream_) return err(codes::kAlreadyInitialized);
        if (format.type != SampleType::float32 || format.bits_per_sample != 32 || format.rate == 0 || format.channels == 0 ||
            format.channels > PA_CHANNELS_MAX)
            return err(codes::kUnsupportedFormat);
        const bool loopback = flags & kStreamLoopback;
        if (device_.endpoint.flow == Flow::capture && loopback) return err(codes::kWrongEndpointType);
        capture_ = device_.endpoint.flow == Flow::capture || loopback;
        format_ = format;
        buffer_ = buffer;
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format.rate, static_cast<std::uint8_t>(format.channels)};
        pulse_->lock();
        stream_ = pa_stream_new(pulse_->ctx(), capture_ ? "Mivo capture" : "Mivo silence", &spec, nullptr);
        if (!stream_) {
            pulse_->unlock();
            return err(codes::kFail, pa_strerror(pa_context_errno(pulse_->ctx())));
        }
        // A stream stays on its device: when the device goes, the stream fails (as an unplugged
        // endpoint does) instead of moving silently to another device.
        pa_stream_set_state_callback(stream_, &PulseClient::on_state, this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xFF, sizeof attr);
        const std::size_t frame = pa_frame_size(&spec);
        int rc;
        if (capture_) {
            pa_stream_set_read_callback(stream_, &PulseClient::on_read, this);
            const std::uint32_t fragment = record_fragment_frames(buffer, format.rate);
            attr.fragsize = static_cast<std::uint32_t>(frame * fragment);
            fragment_time_ = std::chrono::duration_cast<Nanos>(
                std::chrono::duration<double>(static_cast<double>(fragment) / format.rate));
            batch_time_ = record_batch_time(buffer);
            batch_frames_ = std::max<std::uint64_t>(
                1, static_cast<std::uint64_t>(std::chrono::duration<double>(batch_time_).count() * format.rate));
            const std::string source = loopback ? device_.monitor : device_.endpoint.id;
            rc = pa_stream_connect_record(stream_, source.c_str(), &attr,
                                          static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                                          PA_STREAM_DONT_MOVE));
        } else {
            const double secs = std::chrono::duration<double>(buffer).count();
            buffer_frames_ = static_cast<std::uint32_t>(std::clamp(secs * format.rate, 1.0, 1e7));
            attr.tlength = static_cast<std::uint32_t>(buffer_frames_ * frame);
            attr.prebuf = 0;  // play whatever was written, starting at once
            rc = pa_stream_connect_playback(stream_, device_.endpoint.id.c_str(), &attr,
                                            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE), nullptr,
                                            nullptr);
        }
        pulse_->unlock();
        if (rc < 0) return err(codes::kFail, pa_strerror(pa_context_errno(pulse_->ctx())));
        std::unique_lock lk(m_);
        system_clock().wait_until(lk, cv_, Clock::deadline_after(system_clock().awake(), kCallLimit),
                                  [&] { return ready_ || dead_; });
        if (dead_) return err(codes::kDeviceInvalidated);
        if (!ready_) return err(codes::kTimeout);
        return {};
    }

    AStatus attach_event() override { return stream_ ? AStatus{} : err(codes::kNotInitialized); }
    AStatus capture_service() override {
        if (!stream_) return err(codes::kNotInitialized);
        return capture_ ? AStatus{} : err(codes::kWrongEndpointType);
    }
    AStatus render_service() override {
        if (!stream_) return err(codes::kNotInitialized);
        return capture_ ? err(codes::kWrongEndpointType) : AStatus{};
    }
    AStatus start() override {
        if (capture_) {
            // Each start begins a new line of arrivals: the stream was corked until now.
            std::lock_guard g(m_);
            times_.emplace(format_.rate, fragment_time_);
        }
        return cork(false);
    }
    AStatus stop() override { return cork(true); }

    AResult<bool> wait(Nanos limit) override {
        std::unique_lock lk(m_);
        Clock& clock = system_clock();
        const Nanos deadline = Clock::deadline_after(clock.awake(), limit);
        for (;;) {
            if (dead_ || ready()) return true;
            const Nanos now = clock.awake();
            if (now >= deadline) return false;
            // Packets held back until the stream's first block settled, or until a batch is
            // there, wake the wait by themselves when their time comes.
            Nanos until = deadline;
            if (!queue_.empty()) {
                Nanos at = queue_.front().arrived + batch_time_;
                if (times_)
                    if (auto settles = times_->settles_at()) at = std::max(at, *settles);
                until = std::min(deadline, now + (at - clock.boot()) + Nanos(1));
            }
            clock.wait_until(lk, cv_, until, [&] { return dead_ || ready(); });
        }
    }

    AResult<Packet> take_packet() override {
        std::lock_guard g(m_);
        if (held_) return err(codes::kFail);
        if (queue_.empty()) {
            if (dead_) return err(codes::kDeviceInvalidated);
            return Packet{};
        }
        if (!draining_ && !ready()) return Packet{};
        recycle(std::move(current_.data));  // the packet handed out before was released
        current_ = std::move(queue_.front());
        queue_.pop_front();
        draining_ = !queue_.empty();  // a batch is handed out whole
        queued_frames_ -= current_.frames;
        Packet p;
        p.frames = current_.frames;
        p.flags = current_.flags;
        p.device_position = current_.position;
        const Nanos heard = times_ ? times_->heard_at(current_.position) : Nanos(0);
        p.boot_time_100ns = heard.count() > 0 ? static_cast<std::uint64_t>(heard.count() / 100) : 0;
        p.data = std::span<const std::byte>(current_.data.data(), current_.data.size());
        held_ = p.frames;
        return p;
    }

    AStatus release_packet(std::uint32_t frames) override {
        std::lock_guard g(m_);
        if (frames != held_) return err(codes::kInvalidArg);
        held_ = 0;
        return {};
    }

    AResult<std::uint32_t> next_packet_size() override {
        std::lock_guard g(m_);
        if (dead_) return err(codes::kDeviceInvalidated);
        return queue_.empty() || !(draining_ || ready()) ? 0u : queue_.front().frames;
    }

    AResult<std::uint32_t> buffer_frames() override {
        if (!stream_) return err(codes::kNotInitialized);
        return buffer_frames_;
    }

    AResult<std::uint32_t> queued_frames() override {
        if (!stream_ || capture_) return err(codes::kWrongEndpointType);
        pulse_->lock();
        const std::size_t writable = pa_stream_writable_size(stream_);
        pulse_->unlock();
        if (writable == static_cast<std::size_t>(-1)) return err(codes::kDeviceInvalidated);
        const std::uint32_t free_frames = static_cast<std::uint32_t>(
            std::min<std::size_t>(writable / format_.block_align(), buffer_frames_));
        return buffer_frames_ - free_frames;
    }

    AStatus render_silence(std::uint32_t frames) override {
        if (!stream_ || capture_) return err(codes::kWrongEndpointType);
        if (frames == 0) return {};
        const std::size_t bytes = static_cast<std::size_t>(frames) * format_.block_align();
        if (silence_.size() < bytes) silence_.resize(bytes, std::byte{0});  // stays all zeros
        pulse_->lock();
        const int rc = pa_stream_write(stream_, silence_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE);
        pulse_->unlock();
        if (rc < 0) return err(codes::kDeviceInvalidated);
        return {};
    }

private:
    struct Queued {
        std::vector<std::byte> data;
        std::uint32_t frames = 0;
        std::uint32_t flags = 0;
        std::uint64_t position = 0;
        Nanos arrived{0};  // boot clock: when its first frames arrived
    };

    // A packet's buffer, empty, with room for `bytes`: one of a packet handed out before when
    // there is one (m_ held).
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
    // Keeps the buffer of a packet done with for a later packet (m_ held).
    void recycle(std::vector<std::byte> b) {
        if (b.capacity() > 0 && spare_.size() < kSpareBuffers) spare_.push_back(std::move(b));
    }

    // The queued packets may be handed out (m_ held): the stream's first block has settled, and a
    // batch is there or its first packet has waited a batch's time.
    bool ready() const {
        if (queue_.empty()) return false;
        const Nanos now = system_clock().boot();
        if (times_ && !times_->settled(now)) return false;
        return queued_frames_ >= batch_frames_ || now - queue_.front().arrived >= batch_time_;
    }

    AStatus cork(bool on) {
        if (!stream_) return err(codes::kNotInitialized);
        Pulse::Call call;
        struct Ctx {
            Pulse::Call* call;
        } ctx{&call};
        auto st = pulse_->run(call, [&](pa_context*) {
            return pa_stream_cork(
                stream_, on ? 1 : 0, [](pa_stream*, int ok, void* ud) { static_cast<Ctx*>(ud)->call->finish(ok != 0); }, &ctx);
        });
        if (!st) return st;
        std::lock_guard g(m_);
        if (dead_) return err(codes::kDeviceInvalidated);
        return {};
    }

    void disconnect() {
        if (!stream_) return;
        pulse_->lock();
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        pulse_->unlock();
    }

    static void on_state(pa_stream* s, void* ud) {
        auto* self = static_cast<PulseClient*>(ud);
        const pa_stream_state_t st = pa_stream_get_state(s);
        {
            std::lock_guard g(self->m_);
            if (st == PA_STREAM_READY) self->ready_ = true;
            if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) self->dead_ = true;
        }
        self->cv_.notify_all();
    }

    // On the main loop thread: notes when the readable frames arrived and moves every readable
    // fragment into the packet queue, under one hold of the queue's lock.
    static void on_read(pa_stream* s, std::size_t nbytes, void* ud) {
        auto* self = static_cast<PulseClient*>(ud);
        const std::size_t frame = self->format_.block_align();
        bool wake = false;
        {
            std::lock_guard g(self->m_);
            bool any = false;
            const Nanos now = system_clock().boot();
            // Nothing more arrives while this runs: the server's data comes in on this thread. The
            // callback is given what is readable (asking again costs a library call, with its
            // fork check, for every block).
            std::size_t readable = nbytes;
            if (readable > 0 && self->times_)
                self->times_->arrived(now, self->position_ + (self->pending_.size() + readable) / frame);
            while (readable > 0) {
                const void* data = nullptr;
                std::size_t n = 0;
                if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
                readable = readable > n ? readable - n : 0;
                self->take(static_cast<const std::byte*>(data), n, frame, now);
                pa_stream_drop(s);
                any = true;
            }
            // Wakes the reader once a batch is ready; it waits on its own for a batch's time otherwise.
            wake = any && self->ready();
        }
        if (wake) self->cv_.notify_all();
    }

    // The fragment's whole frames become packets, each copied once from the server's memory into
    // a buffer of a packet handed out before (no allocation once the stream runs); a partial frame
    // at its end waits in `pending_` for the next fragment. No data (a hole) gives packets marked
    // silent. `m_` held.
    void take(const std::byte* data, std::size_t n, std::size_t frame, Nanos now) {
        std::size_t whole = (pending_.size() + n) / frame;
        std::size_t used = 0;  // bytes of the fragment in packets so far
        const std::uint32_t flags = data ? 0 : kFlagSilent;
        while (whole > 0) {
            // The frames join the last queued packet while it has room and is of their kind.
            const bool join = !queue_.empty() && !draining_ && queue_.back().flags == flags &&
                              queue_.back().frames < kMaxPacketFrames;
            if (!join) {
                Queued q;
                q.position = position_;
                q.flags = flags;
                q.arrived = now;
                if (data) q.data = fresh_buffer(static_cast<std::size_t>(kMaxPacketFrames) * frame);
                queue_.push_back(std::move(q));
            }
            Queued& q = queue_.back();
            const std::uint32_t frames =
                static_cast<std::uint32_t>(std::min<std::size_t>(whole, kMaxPacketFrames - q.frames));
            const std::size_t bytes = static_cast<std::size_t>(frames) * frame;
            if (data) {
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
        if (data) pending_.insert(pending_.end(), data + used, data + n);
        else pending_.insert(pending_.end(), n - used, std::byte{0});
        // The server buffer holds about one buffer duration; a reader that falls further behind
        // loses the oldest audio.
        const double limit_frames = std::chrono::duration<double>(buffer_).count() * format_.rate;
        bool dropped = false;
        while (queue_.size() > 1 && static_cast<double>(queued_frames_) > limit_frames) {
            queued_frames_ -= queue_.front().frames;
            recycle(std::move(queue_.front().data));
            queue_.pop_front();
            dropped = true;
        }
        if (dropped) queue_.front().flags |= kFlagDiscontinuity;
    }

    std::shared_ptr<Pulse> pulse_;
    DeviceInfo device_;
    pa_stream* stream_ = nullptr;
    bool capture_ = false;
    MixFormat format_;
    Nanos buffer_{std::chrono::seconds(1)};
    std::uint32_t buffer_frames_ = 0;
    std::vector<std::byte> silence_;

    std::mutex m_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool dead_ = false;
    std::deque<Queued> queue_;
    std::uint64_t queued_frames_ = 0;  // frames in queue_
    std::optional<ArrivalTimes> times_;  // record streams, from their start
    Nanos fragment_time_{0};
    Nanos batch_time_{0};
    std::uint64_t batch_frames_ = 1;
    bool draining_ = false;  // a ready batch is being handed out
    std::vector<std::byte> pending_;   // less than one frame
    std::vector<std::vector<std::byte>> spare_;  // buffers of packets done with
    Queued current_;
    std::uint32_t held_ = 0;
    std::uint64_t position_ = 0;
};

class PulseBackend final : public Backend {
public:
    explicit PulseBackend(std::shared_ptr<Pulse> p) : pulse_(std::move(p)) {}

    Clock& clock() override { return system_clock(); }

    AStatus enumerator() override {
        if (!pulse_->alive()) return err(codes::kServiceNotRunning);
        return {};
    }

    AResult<std::vector<Endpoint>> endpoints(Flow flow) override {
        auto list = devices(flow);
        if (!list) return std::unexpected(list.error());
        std::vector<Endpoint> out;
        for (auto& d : *list) out.push_back(d.endpoint);
        return out;
    }

    AResult<Endpoint> default_endpoint(Flow flow, Role role) override {
        if (role == Role::communications)
            return err(codes::kNotSupported, "PulseAudio keeps no separate default device for calls");
        auto names = defaults();
        if (!names) return std::unexpected(names.error());
        const std::string& want = flow == Flow::capture ? names->second : names->first;
        if (want.empty()) return err(codes::kNotFound);
        auto d = device(want, flow);
        if (!d) return err(codes::kNotFound);
        return d->endpoint;
    }

    std::optional<Endpoint> find_endpoint(std::string_view id, Flow flow) override {
        auto d = device(std::string(id), flow);
        if (!d) return std::nullopt;
        return d->endpoint;
    }

    AResult<std::unique_ptr<AudioClient>> activate(const Endpoint& endpoint) override {
        auto d = device(endpoint.id, endpoint.flow);
        if (!d) return err(codes::kDeviceInvalidated);
        return std::make_unique<PulseClient>(pulse_, std::move(*d));
    }

    std::expected<std::unique_ptr<AudioClient>, LoopbackFailure> activate_process_loopback(std::uint32_t, LoopbackMode,
                                                                                           Nanos) override {
        return std::unexpected(LoopbackFailure{
            LoopbackFailure::Stage::call_failed, Error{codes::kNotSupported, "PulseAudio offers no per-process loopback"}});
    }

    AResult<bool> muted(const Endpoint& endpoint) override {
        auto d = device(endpoint.id, endpoint.flow);
        if (!d) return err(codes::kDeviceInvalidated);
        return d->muted;
    }

    AResult<std::vector<AudioSession>> sessions(const Endpoint& endpoint) override {
        auto d = device(endpoint.id, endpoint.flow);
        if (!d) return err(codes::kDeviceInvalidated);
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

    std::optional<std::string> process_image_name(std::uint32_t pid) override {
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
        return windows_image_name(binary);
    }

    std::uint32_t own_process_id() override { return static_cast<std::uint32_t>(::getpid()); }
    OsVersion& os_version() override { return no_os_version(); }
    std::optional<std::string> consent_value(ConsentSwitch) override { return std::nullopt; }
    // A sink's monitor delivers all the time, silence included, and a record stream on it keeps
    // the sink from being suspended.
    bool loopback_needs_playback() override { return false; }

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
