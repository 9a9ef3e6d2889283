/*
 * Captures a microphone and turns its packets into 16 kHz mono 16-bit chunks for dictation. The
 * "dictate-mic" thread picks and opens a device, reports the outcome to the thread that asked,
 * then waits for the stop signal. Meanwhile each packet goes through the chunker, which mixes the
 * channels, resamples and hands full chunks to the fan-out: kept audio, recognition feed and level
 * display. Chunker and fan-out are each shared under their own lock, taken in that order. Stopping
 * closes the capture first and flushes the chunker after it, so the last partial chunk follows all
 * captured audio.
 */
#include "dictation/engine/mic.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>

#include "core/json/number_format.hpp"
#include "core/json/writer.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::dictation {
namespace {

std::string level_payload(float level) { return "{\"level\":" + json::f32_text(level) + "}"; }

// The display text of a failure of the audio layer while opening or reading.
std::string stream_error_text(const audio::Error& e, bool starting) {
    // `starting` changes only the wording for a missing device: it is true when a capture that was
    // already opened fails to start, and false for format and open errors and for a capture that
    // ends by itself.
    switch (e.kind) {
        case audio::Error::Kind::device_gone:
        case audio::Error::Kind::no_device:
            return starting ? "the device associated with the stream is no longer available"
                            : "The requested device is no longer available. For example, it has been unplugged.";
        case audio::Error::Kind::unsupported:
            return "The requested stream configuration is not supported by the device.";
        default:
            return "A backend-specific error has occurred: " + e.text;
    }
}

// An open capture whose packets the layer pushes into the chunker, on the layer's thread; a
// capture that ends by itself says so through `on_error`.
class BackendMicStream final : public MicStream, public audio::CaptureSink {
public:
    BackendMicStream(audio::MixFormat format, std::shared_ptr<Guarded<MicChunker>> chunker,
                     std::function<void(std::string)> on_error)
        : format_(format), chunker_(std::move(chunker)), on_error_(std::move(on_error)) {}
    ~BackendMicStream() override { close(); }

    Status start(std::unique_ptr<audio::CaptureStream> stream) {
        stream_ = std::move(stream);
        if (auto s = stream_->start(*this); !s) {
            // Dropping the failed capture here leaves close() nothing to stop when the destructor
            // runs.
            stream_.reset();
            return fail(stream_error_text(s.error(), true));
        }
        return {};
    }

    void close() override {
        // Runs twice in a normal stop, once from the microphone thread and once from the
        // destructor; the reset makes the second call do nothing.
        if (stream_) {
            stream_->stop();
            stream_.reset();
        }
    }

    void packet(const audio::Packet& p) override {
        const std::size_t channels = format_.channels;
        const std::size_t n = std::size_t{p.frames} * channels;
        // A packet without data stands for silence: its frames are still fed as zeros, so the
        // audio keeps its length in time. The buffers are zeroed before the copy, so a packet with
        // fewer bytes than its frame count promises is also filled up with silence.
        const bool silent = p.data.empty();
        auto g = chunker_->lock();
        if (format_.type == audio::SampleType::int16) {
            ints_.assign(n, 0);
            if (!silent) std::memcpy(ints_.data(), p.data.data(), std::min(n * 2, p.data.size()));
            g->feed_i16(ints_, channels);
        } else {
            floats_.assign(n, 0.0f);
            if (!silent) std::memcpy(floats_.data(), p.data.data(), std::min(n * 4, p.data.size()));
            g->feed_f32(floats_, channels);
        }
    }
    void ended(const audio::Error& e) override {
        if (on_error_) on_error_(stream_error_text(e, false));
    }

private:
    audio::MixFormat format_;
    std::shared_ptr<Guarded<MicChunker>> chunker_;
    std::function<void(std::string)> on_error_;
    std::vector<float> floats_;
    std::vector<std::int16_t> ints_;
    std::unique_ptr<audio::CaptureStream> stream_;  // stopped before the rest goes
};

// Names a format for the refusal message in open_input_stream, for example "F64" or "I24".
std::string format_name(const audio::MixFormat& f) {
    const std::string bits = std::to_string(f.bits_per_sample);
    if (f.type == audio::SampleType::float32) return "F" + bits;
    if (f.type == audio::SampleType::int16) return "I" + bits;
    // The layer says only "other": 8 and 16 bits are the unsigned forms, wider ones signed.
    return (f.bits_per_sample <= 16 ? "U" : "I") + bits;
}

}  // namespace

// ---- conversion ----

std::int16_t to_sample(float y) {
    // NaN passes through clamp unchanged, and converting it to an integer is undefined, so it
    // becomes silence. Other values are clamped and cut toward zero: 0.5 gives 16383.5 and then
    // 16383, while -1.0 gives -32767, so -32768 never comes out.
    if (std::isnan(y)) return 0;
    y = std::clamp(y, -1.0f, 1.0f);
    float s = y * 32767.0f;
    return static_cast<std::int16_t>(std::trunc(s));
}

MicChunker::MicChunker(std::shared_ptr<Guarded<ChunkFanOut>> fan, double device_rate)
    : fan_(std::move(fan)), step_(device_rate / 16000.0) {
    samples_.reserve(kChunkSamples);
}

void MicChunker::take_frame(float x) {
    // Linear interpolation between the previous frame (position 0) and this one (position 1).
    // Every output position that falls in this span is written, then the position is moved back by
    // one frame for the next call. With a step of 3.0 and position 1.0, the frame itself is
    // written, the position goes to 4.0 and then 3.0, and the next two frames write nothing. With
    // a step of 0.5, a frame usually gives two samples.
    while (position_ <= 1.0) {
        float y = previous_ + static_cast<float>(position_) * (x - previous_);
        samples_.push_back(to_sample(y));
        position_ += step_;
        if (samples_.size() == kChunkSamples) push_chunk();
    }
    position_ -= 1.0;
    previous_ = x;
}

void MicChunker::feed_f32(std::span<const float> block, std::size_t channels) {
    // Each frame becomes the mean of its channels; a cut-off last frame is averaged over the
    // samples it has. `channels` must not be 0, or the loop would never advance; open_input_stream
    // refuses such a format.
    for (std::size_t at = 0; at < block.size(); at += channels) {
        std::size_t n = std::min(channels, block.size() - at);
        // Negative zero is the neutral start of a float sum: a lone -0.0 sample keeps its sign,
        // which a start of +0.0 would lose.
        float sum = -0.0f;
        for (std::size_t i = 0; i < n; ++i) sum += block[at + i];
        take_frame(sum / static_cast<float>(n));
    }
}

void MicChunker::feed_i16(std::span<const std::int16_t> block, std::size_t channels) {
    // Dividing by 32768 maps -32768 to exactly -1.0 and keeps every input inside the range
    // to_sample accepts without clamping.
    constexpr float kScale = 1.0f / 32768.0f;
    for (std::size_t at = 0; at < block.size(); at += channels) {
        std::size_t n = std::min(channels, block.size() - at);
        float sum = -0.0f;
        for (std::size_t i = 0; i < n; ++i) sum += static_cast<float>(block[at + i]) * kScale;
        take_frame(sum / static_cast<float>(n));
    }
}

void MicChunker::push_chunk() {
    const std::size_t n = samples_.size();
    // An empty chunk is not sent, and the mean below would otherwise divide by zero.
    if (n == 0) return;
    double sum = 0.0;
    std::vector<std::uint8_t> bytes(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = samples_[i] / 32768.0;
        sum += v * v;
        // The unsigned copy gives the two's complement bits, written low byte first: -2 is 0xFFFE
        // and becomes FE FF. The loudness is the root mean square of the samples over 32768, so a
        // chunk of only 16384 gives 0.5.
        auto u = static_cast<std::uint16_t>(samples_[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    samples_.clear();
    auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
    auto g = fan_->lock();
    fan_out_chunk(*g, std::move(bytes), rms);
}

void fan_out_chunk(ChunkFanOut& fan, std::vector<std::uint8_t> bytes, float rms) {
    if (fan.tally) {
        fan.tally->chunks.fetch_add(1);
        // One sample other than zero is enough to mark the dictation as heard; a chunk of pure
        // zeros leaves the mark as it was.
        if (rms > 0) fan.tally->heard.store(true);
    }
    // The kept audio takes a copy and must come first, since the feed is then given the bytes
    // themselves by move.
    fan.keep.send(KeepMessage{bytes, false});
    if (!fan.feed.closed()) fan.feed.send(FeedMessage::chunk(std::move(bytes)));
    // The square root lifts quiet sound on the display: a loudness of 0.04 is shown as 0.2.
    if (fan.host) fan.host->emit("dictate-level", level_payload(std::min(std::sqrt(rms), 1.0f)));
}

// ---- devices ----

std::vector<InputDevice> list_input_device_names(audio::Backend& backend) {
    auto eps = backend.endpoints(audio::Flow::capture);
    std::vector<InputDevice> out;
    if (!eps) return out;
    // Names are counted in full before any is shown, because the first of two equal names already
    // needs the total: two devices "Mic" become "Mic (1 of 2)" and "Mic (2 of 2)". The numbers
    // follow the backend's order, and mic_thread_main looks for a wanted device by this shown
    // name.
    std::map<std::string, int> totals;
    for (const auto& e : *eps) ++totals[e.name.empty() ? "?" : e.name];
    std::map<std::string, int> seen;
    for (const auto& e : *eps) {
        std::string name = e.name.empty() ? "?" : e.name;
        int k = totals[name];
        std::string shown = k == 1 ? name : name + " (" + std::to_string(++seen[name]) + " of " + std::to_string(k) + ")";
        out.push_back(InputDevice{std::move(shown), e});
    }
    return out;
}

MicsAnswer list_input_devices(audio::Backend& backend) {
    MicsAnswer a;
    // This is the endpoint's plain name, without the "(1 of 2)" numbering; with no default device,
    // or one without a name, the answer carries null.
    if (auto d = backend.default_endpoint(audio::Flow::capture, audio::Role::general); d && !d->name.empty())
        a.default_name = d->name;
    for (auto& dev : list_input_device_names(backend)) a.devices.push_back(std::move(dev.shown));
    return a;
}

std::string write_mics_answer(const MicsAnswer& answer) {
    std::string out = "{\"default\":";
    if (answer.default_name) json::append_string(out, *answer.default_name);
    else out += "null";
    out += ",\"devices\":[";
    for (std::size_t i = 0; i < answer.devices.size(); ++i) {
        if (i) out += ',';
        json::append_string(out, answer.devices[i]);
    }
    out += "]}";
    return out;
}

Result<OpenedStream> open_input_stream(audio::Backend& backend, const InputDevice& device,
                                       std::shared_ptr<Guarded<ChunkFanOut>> fan,
                                       std::function<void(std::string)> on_error) {
    std::string name = device.endpoint.name.empty() ? "?" : device.endpoint.name;
    auto fmt = backend.capture_format(device.endpoint);
    if (!fmt) return fail(stream_error_text(fmt.error(), false));
    if (fmt->rate == 0 || fmt->channels == 0)
        return fail("The requested stream configuration is not supported by the device.");
    // Type and width must both match, because packet() copies exactly 4 bytes per float sample or
    // 2 per integer sample.
    const bool f32 = fmt->type == audio::SampleType::float32 && fmt->bits_per_sample == 32;
    const bool i16 = fmt->type == audio::SampleType::int16 && fmt->bits_per_sample == 16;
    if (!f32 && !i16) return fail("the microphone speaks " + format_name(*fmt) + ", which dictation does not read");
    auto chunker = std::make_shared<Guarded<MicChunker>>(fan, static_cast<double>(fmt->rate));
    auto capture = backend.open_capture(device.endpoint, *fmt, std::chrono::milliseconds(100));
    if (!capture) return fail(stream_error_text(capture.error(), false));
    auto stream = std::make_unique<BackendMicStream>(*fmt, chunker, std::move(on_error));
    if (auto s = stream->start(std::move(*capture)); !s) return fail(s.error());
    // The chunker is handed out beside the stream so that the microphone thread can flush it once
    // the stream is closed.
    return OpenedStream{std::move(stream), name, fmt->rate, chunker};
}

// ---- the microphone thread ----

namespace {

struct MicReport {
    bool opened = false;
    // The device's name when `opened` is true, otherwise the error text.
    std::string device_or_text;
    std::uint32_t rate = 0;
    bool fell_back = false;
};

Result<OpenedStream> mic_thread_main(audio::Backend& backend, const std::optional<std::string>& wanted,
                                     std::shared_ptr<Guarded<ChunkFanOut>> fan,
                                     std::function<void(std::string)> on_error, bool& fell_back) {
    // A wanted device that is absent or does not open is passed over for the default one, and its
    // own error is dropped. `fell_back` turns true only when a device was asked for and the
    // default opened in its place.
    if (wanted) {
        for (const auto& d : list_input_device_names(backend)) {
            if (d.shown != *wanted) continue;
            if (auto s = open_input_stream(backend, d, fan, on_error)) {
                fell_back = false;
                return s;
            }
            break;
        }
    }
    auto def = backend.default_endpoint(audio::Flow::capture, audio::Role::general);
    if (!def) return fail(std::string(kNoMicrophone));
    auto s = open_input_stream(backend, InputDevice{def->name, *def}, fan, on_error);
    if (s) fell_back = wanted.has_value();
    return s;
}

}  // namespace

MicThread& MicThread::operator=(MicThread&& o) noexcept {
    if (this != &o) {
        // The running microphone must be stopped and joined first: assigning to a std::thread that
        // is still joinable ends the program.
        stop_mic_thread(*this);
        stop = std::move(o.stop);
        thread = std::move(o.thread);
        device = std::move(o.device);
        device_rate = o.device_rate;
        mic_open_ms = o.mic_open_ms;
        fell_back = o.fell_back;
    }
    return *this;
}

MicThread::~MicThread() { stop_mic_thread(*this); }

Result<MicThread> open_mic_thread(std::shared_ptr<audio::Backend> backend, std::optional<std::string> wanted, ChunkFanOut fan,
                                  MicFailureSink failures) {
    Clock& clock = backend->clock();
    // Taken before the thread starts, so both the opening limit and `mic_open_ms` include the
    // thread's start and the device search.
    const Nanos t0 = clock.awake();
    auto [report_tx, report_rx] = make_channel<MicReport>();
    auto [stop_tx, stop_rx] = make_channel<bool>();
    auto shared_fan = std::make_shared<Guarded<ChunkFanOut>>(std::move(fan));
    auto on_error = [failures](std::string text) {
        // A failure goes to the feed while it is open, and to `fail_dictation` only after the feed
        // has closed, so it is told once.
        if (!failures.feed.closed()) failures.feed.send(FeedMessage::mic_failed(text));
        else if (failures.fail_dictation) failures.fail_dictation(std::move(text));
    };
    auto stop_holder = std::make_shared<Receiver<bool>>(std::move(stop_rx));
    auto report_holder = std::make_shared<Sender<MicReport>>(std::move(report_tx));
    // The thread owns shares of the backend, fan-out and channel ends, so they outlive this
    // function even when the thread is detached after a timeout.
    auto thread = try_spawn_named("dictate-mic", [be = backend, wanted, shared_fan, on_error, stop_holder, report_holder]() {
        bool fell_back = false;
        auto opened = mic_thread_main(*be, wanted, shared_fan, on_error, fell_back);
        if (!opened) {
            report_holder->send(MicReport{false, opened.error()});
            report_holder->reset();
            return;
        }
        report_holder->send(MicReport{true, opened->name, opened->rate, fell_back});
        report_holder->reset();
        (void)stop_holder->recv();
        // The capture is closed before the flush; a packet arriving after the flush could leave
        // samples behind in the chunker.
        opened->stream->close();
        auto g = opened->chunker->lock();
        g->flush();
    });
    if (!thread) return fail(thread.error());
    bool ended = false;
    auto report = report_rx.recv_until(clock, Clock::deadline_after(t0, kMicOpenLimit), &ended);
    if (!report) {
        // The thread is let go; dropping the stop sender ends it once it gets past the device.
        thread->detach();
        if (ended) return fail("the microphone thread ended before it said anything");
        return fail("the microphone did not open within 5 s");
    }
    if (!report->opened) {
        // The thread returns right after reporting a failure, so this join is short.
        thread->join();
        return fail(report->device_or_text);
    }
    MicThread mic;
    mic.stop = std::move(stop_tx);
    mic.thread = std::move(*thread);
    mic.device = report->device_or_text;
    mic.device_rate = report->rate;
    const Nanos took = clock.awake() - t0;
    mic.mic_open_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    mic.fell_back = report->fell_back;
    return mic;
}

void stop_mic_thread(MicThread& mic) {
    // The thread wakes, closes the capture and flushes the chunker before it ends, so once the
    // join returns this microphone sends no further chunks. A MicThread without a running thread
    // skips the join.
    mic.stop.send(true);
    mic.stop.reset();
    if (mic.thread.joinable()) mic.thread.join();
}

}  // namespace mivo::dictation
