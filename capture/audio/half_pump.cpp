#include "capture/audio/half_pump.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "capture/session/capture_log.hpp"
#include "capture/session/session_levels.hpp"
#include "capture/audio/mic_privacy.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::capture::audio {

namespace {
constexpr auto kWatchWait = std::chrono::milliseconds(200);
constexpr auto kSilenceLimit = std::chrono::seconds(4);

template <bool S16>
float sample_at(const std::byte* p, std::size_t i) {
    if constexpr (S16) {
        std::int16_t v;
        std::memcpy(&v, p + i * 2, 2);
        return static_cast<float>(v) / 32768.0f;
    } else {
        float v;
        std::memcpy(&v, p + i * 4, 4);
        return v;
    }
}

// The mono frames of the `have` samples at `p` (frames * channels at most) into `out`; how many.
// Two float channels, the usual case: the same sums as the general loop below, with the choice
// of mean or sum made once for the packet instead of at every frame.
std::size_t stereo_float_frames(const std::byte* p, std::size_t have, bool mean, float* out) {
    const std::size_t frames = have / 2;
    auto sums = [&](auto finish) {
        for (std::size_t f = 0; f < frames; ++f) {
            float left, right;
            std::memcpy(&left, p + f * 8, 4);
            std::memcpy(&right, p + f * 8 + 4, 4);
            out[f] = finish(left + right);
        }
    };
    if (mean)
        sums([](float sum) { return sum / 2.0f; });
    else
        sums([](float sum) { return sum; });
    return frames;
}

template <bool S16>
std::size_t mono_frames(const std::byte* p, std::size_t have, std::size_t channels, bool mean, float* out) {
    const float count = static_cast<float>(channels);
    std::size_t f = 0;
    std::size_t i = 0;
    if (!S16 && channels == 2) {
        f = stereo_float_frames(p, have, mean, out);
        i = f * 2;
    }
    for (; i + channels <= have; i += channels, ++f) {
        float sum = sample_at<S16>(p, i);
        for (std::size_t c = 1; c < channels; ++c) sum += sample_at<S16>(p, i + c);
        out[f] = mean ? sum / count : sum;
    }
    if (i < have) {  // a frame the bytes hold only in part
        float sum = sample_at<S16>(p, i);
        for (++i; i < have; ++i) sum += sample_at<S16>(p, i);
        out[f++] = mean ? sum / count : sum;
    }
    return f;
}

}  // namespace

bool packet_mono(Half half, std::span<const std::byte> data, std::uint32_t frames, const PumpFormat& f,
                 std::vector<float>& mono) {
    mono.resize(frames);
    const std::size_t channels = static_cast<std::size_t>(f.channels);
    if (channels == 0) {
        std::fill(mono.begin(), mono.end(), 0.0f);
        return false;
    }
    const bool s16 = f.type == mivo::audio::SampleType::int16 && f.bits == 16;
    const std::size_t have = std::min<std::size_t>(data.size() / (s16 ? 2 : 4), std::size_t{frames} * channels);
    const bool mean = half == Half::system;
    const std::size_t made = s16 ? mono_frames<true>(data.data(), have, channels, mean, mono.data())
                                 : mono_frames<false>(data.data(), have, channels, mean, mono.data());
    std::fill(mono.begin() + static_cast<std::ptrdiff_t>(made), mono.end(), 0.0f);
    return std::any_of(mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(made),
                       [](float v) { return v != 0.0f; });  // a NaN is no silence
}

DeliveryWatch DeliveryWatch::start(Half half, const PumpFormat& format, bool zero_test, Nanos now) {
    DeliveryWatch w;
    w.since = now;
    w.expect = half == Half::mic ? true : format.continuous;
    w.process_loopback = format.process_loopback;
    w.zero_test = zero_test;
    return w;
}

void DeliveryWatch::packet(bool all_zero, Nanos now) {
    if (process_loopback && all_zero) {
        // A per-process stream that delivers silent packets is from then on expected to deliver
        // without pause.
        process_loopback = false;
        expect = true;
    }
    heard = heard || !all_zero;
    if (!(zero_test && !heard)) since = now;
    delivered = true;
}

DeliveryWatch::Verdict DeliveryWatch::check(Nanos now) const {
    if (!expect || now - since < kSilenceLimit) return Verdict::runs;
    return delivered && zero_test && !heard ? Verdict::zero_test : Verdict::silent;
}

HalfSink::HalfSink(Half half, PumpFormat format, mix::SharedMixer mixer, Clock& clock, const std::atomic<bool>& stop)
    : half_(half), format_(std::move(format)), mixer_(std::move(mixer)), clock_(clock), stop_(stop), hclock_(format_.rate),
      queue_(format_.rate) {
    bool zero_test = false;
    if (half == Half::mic) {
        // One hold of the mixer lock: the microphone's rate goes in, and whether this microphone
        // still needs the all-zero test comes out (a poisoned mixer tests it).
        auto g = mixer_->lock();
        if (!g.poisoned()) g->mic_rate = format_.rate;
        zero_test = g.poisoned() || std::find(g->tested_microphones.begin(), g->tested_microphones.end(),
                                              format_.device_id) == g->tested_microphones.end();
    }
    watch_ = DeliveryWatch::start(half, format_, zero_test, clock.awake());
    auto thread = try_spawn_named(half == Half::mic ? "mivo-mix-mic" : "mivo-mix-sound", [this] { mix_loop(); });
    if (thread) mixing_thread_ = std::move(*thread);
    else capture_log(LogLevel::warning, "no mixing thread could be started (" + thread.error() +
                                            "); this half's audio is mixed as it arrives");
}

HalfSink::~HalfSink() {
    if (!mixing_thread_.joinable()) return;
    {
        std::lock_guard g(qm_);
        quit_ = true;
    }
    queued_.notify_all();
    mixing_thread_.join();
}

void HalfSink::packet(const mivo::audio::Packet& p) {
    // A stop is honoured between packets: nothing more goes into the mixer, and the half's thread
    // hears of it at once rather than at its next look.
    if (stop_.load()) {
        { std::lock_guard g(m_); }  // the half's thread is either before its look or waiting
        cv_.notify_all();
        return;
    }
    {
        std::lock_guard g(m_);
        if (failure_) return;
    }
    try {
        hand_on(p);
    } catch (const std::exception& e) {
        report_exception(e);  // the exception's text goes to standard error, not to the status
        end(plain_failure(std::string(half_ == Half::mic ? "the recording of the microphone" : "the recording of the meeting's sound") +
                          " failed inside Mivo; the details are in Mivo's log"));
    }
}

void HalfSink::hand_on(const mivo::audio::Packet& p) {
    QueuedPacket q;
    {
        std::lock_guard g(qm_);
        q.mono = queue_.spare();
    }
    if (!p.data.empty())
        q.all_zero = !packet_mono(half_, p.data, p.frames, format_, q.mono);
    else
        q.mono.assign(p.frames, 0.0f);
    q.frames = p.frames;
    q.position = p.position;
    q.heard_at = p.heard_at;
    q.arrived_100ns = mix::boot_now_100ns(clock_);
    const bool all_zero = q.all_zero;
    const Nanos now = clock_.awake();
    {
        // The watch judges delivery, which goes on however far behind the mixing is.
        std::lock_guard g(m_);
        watch_.packet(all_zero, now);
    }
    if (!mixing_thread_.joinable()) {
        place(q);
        return;
    }
    {
        std::lock_guard g(qm_);
        queue_.push(std::move(q));
    }
    queued_.notify_one();
}

void HalfSink::mix_loop() {
    std::vector<QueuedPacket> batch;
    std::unique_lock lk(qm_);
    for (;;) {
        queued_.wait(lk, [&] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) break;  // the end, with nothing left to place
        queue_.take(batch);
        mixing_ = true;
        lk.unlock();
        for (QueuedPacket& q : batch) place_guarded(q);
        lk.lock();
        mixing_ = false;
        queue_.give_back(batch);
        settled_.notify_all();
    }
}

void HalfSink::settle() {
    std::unique_lock lk(qm_);
    settled_.wait(lk, [&] { return !mixing_thread_.joinable() || (queue_.empty() && !mixing_); });
}

std::uint64_t HalfSink::waiting_frames() {
    std::lock_guard g(qm_);
    return queue_.waiting_frames();
}

std::uint64_t HalfSink::dropped_frames() {
    std::lock_guard g(qm_);
    return queue_.dropped_frames();
}

void HalfSink::place_guarded(QueuedPacket& q) {
    {
        std::lock_guard g(m_);
        if (failure_) return;
    }
    try {
        place(q);
    } catch (const std::exception& e) {
        report_exception(e);
        end(plain_failure(std::string(half_ == Half::mic ? "the recording of the microphone" : "the recording of the meeting's sound") +
                          " failed inside Mivo; the details are in Mivo's log"));
    }
}

void HalfSink::place(QueuedPacket& q) {
    if (q.dropped && !dropping_)
        capture_log(LogLevel::warning, std::string("the mixing fell behind: ") +
                                           (half_ == Half::mic ? "the microphone's" : "the meeting's sound's") +
                                           " audio is dropped and counted as lost until it catches up");
    dropping_ = q.dropped;
    if (q.dropped) silence_.assign(q.frames, 0.0f);
    const std::span<const float> mono = q.dropped ? std::span<const float>(silence_) : std::span<const float>(q.mono);
    const bool time_valid = q.heard_at.has_value();
    const std::uint64_t boot_100ns = time_valid ? static_cast<std::uint64_t>(std::max<std::int64_t>(1, q.heard_at->count() / 100)) : 0;
    auto g = mixer_->lock();
    if (g.poisoned()) return;
    mix::Mixer& m = *g;
    const double shift = mix::clock_shift_secs(m, half_);
    const bool counting_before = hclock_.counting;
    mix::PlacedPacket placed = mix::place_packet_at(hclock_, q.arrived_100ns, q.position, mono, time_valid, boot_100ns,
                                                    shift, std::move(placed_buffer_));
    if (!counting_before && hclock_.counting) ++m.positions_counted;
    if (hclock_.fallbacks > 0) {
        --hclock_.fallbacks;
        ++m.clocks_refused;
    }
    // A dropped stretch moves the half's clock on and stores nothing: the next audio lands after
    // it, and the hole between is counted as lost at its place. A half placed on the device's time
    // stamps tells when the packet arrived (one placed by arrival lies a packet after it, by its
    // nature): audio placed past that had not been heard yet.
    const bool stamped = hclock_.time_anchor_stamped && !hclock_.by_arrival;
    if (!q.dropped)
        mix::push_half_audio(m, half_, placed.time, placed.samples,
                             stamped ? std::optional<double>(static_cast<double>(q.arrived_100ns) / 1e7) : std::nullopt);
    placed_buffer_ = std::move(placed.samples);
    // A microphone that delivered sound needs no all-zero test when it is opened again in
    // this recording: its exact zeros after a rebuild are a quiet room, not a switch.
    if (half_ == Half::mic && !q.all_zero && !proved_) {
        note_zero_mic(m.tested_microphones, format_.device_id);
        proved_ = true;
    }
}

void HalfSink::ended(const mivo::audio::Error& why) {
    HalfFailure f = plain_failure("this half's audio stopped arriving: " + why.text);
    f.device_changed = why.kind == mivo::audio::Error::Kind::device_gone;
    end(std::move(f));
}

void HalfSink::device_news() {
    {
        std::lock_guard g(m_);
        news_ = true;
    }
    cv_.notify_all();
}

bool HalfSink::take_device_news() {
    std::lock_guard g(m_);
    return std::exchange(news_, false);
}

void HalfSink::end(HalfFailure failure) {
    {
        std::lock_guard g(m_);
        if (!failure_) failure_ = std::move(failure);
    }
    cv_.notify_all();
}

std::optional<HalfFailure> HalfSink::wait_for_end(Nanos limit) {
    std::unique_lock lk(m_);
    clock_.wait_until(lk, cv_, Clock::deadline_after(clock_.awake(), limit),
                      [&] { return failure_.has_value() || stop_.load() || news_; });
    return failure_;
}

DeliveryWatch HalfSink::watch() {
    std::lock_guard g(m_);
    return watch_;
}

std::optional<HalfFailure> pump_half(mivo::audio::Backend& be, mivo::audio::CaptureStream& stream, HalfSink& sink,
                                     const std::atomic<bool>& stop, SilentPlayback* silent) {
    struct Stopped {
        mivo::audio::CaptureStream& stream;
        ~Stopped() { stream.stop(); }
    } stopped{stream};
    Clock& clock = be.clock();
    // Gone before the stream stops, and the sink outlives this.
    std::unique_ptr<mivo::audio::DeviceWatch> news;
    if (silent && silent->follows_default) news = be.watch_devices([&sink] { sink.device_news(); });
    for (;;) {
        if (stop.load()) return std::nullopt;
        if (silent && default_output_changed(*silent, sink.take_device_news())) {
            HalfFailure moved = plain_failure("the default output changed; reopening on the new one");
            moved.device_changed = true;
            return moved;
        }
        // The 200 ms bound only says how late the stop flag, the default output and the silence
        // rule are looked at; the packets go to the sink as they come.
        if (auto f = sink.wait_for_end(kWatchWait)) return f;
        switch (sink.watch().check(clock.awake())) {
            case DeliveryWatch::Verdict::runs: break;
            case DeliveryWatch::Verdict::zero_test: return check_mic_zeroes(be, *sink.mixer(), sink.format().device_id);
            case DeliveryWatch::Verdict::silent: return plain_failure("this half delivered nothing for 4s without an error");
        }
    }
}

RebuildResult reopen_capture_with_deadline(const std::shared_ptr<mivo::audio::Backend>& be, const mix::SharedMixer& mixer, const RebuildRequest& request,
                                           std::optional<Capture> old, Nanos teardown,
                                           std::optional<double> device_event_age,
                                           std::shared_ptr<HalfSlots> slots) {
    Clock& clock = be->clock();
    const Nanos t0 = clock.awake();
    HalfHealth old_health;
    if (old) {
        stop_capture_halves(*old);
        old_health = capture_health(*old);
        release_capture(old);
    }
    const Nanos closed_after = teardown + (clock.awake() - t0);
    {
        auto g = mixer->lock();
        if (!g.poisoned()) {
            mix::ask_reanchor(*g, request.microphone, request.system);
            for (const Half half : {Half::mic, Half::system})
                if (half == Half::mic ? request.microphone : request.system)
                    if (LevelTrack* t = level_track_of(g->tracks[half_index(half)].levels.get()))
                        track_levels_rebuilt(*t, half == Half::mic);
        }
    }
    const Nanos t1 = clock.awake();
    auto capture = open_capture(be, mixer, request.source_id, request.microphone, request.system, request.mic_uid,
                                request.output_uid, std::move(slots));
    return RebuildResult{device_event_age, closed_after, clock.awake() - t1, std::nullopt, std::nullopt,
                         std::move(capture), old_health};
}

}  // namespace mivo::capture::audio
