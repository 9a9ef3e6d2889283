#include "platform/audio/linux/pulse_capture.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio/linux/arrival_times.hpp"

namespace mivo::audio::linux_audio {

namespace {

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

}  // namespace

AResult<std::unique_ptr<CaptureStream>> open_pulse_capture(std::shared_ptr<Pulse> pulse, DeviceInfo device,
                                                           const MixFormat& format, Nanos buffer) {
    auto stream = std::make_unique<PulseCapture>(std::move(pulse), std::move(device), format, buffer);
    if (auto s = stream->connect(); !s) return std::unexpected(s.error());
    return stream;
}

}  // namespace mivo::audio::linux_audio
