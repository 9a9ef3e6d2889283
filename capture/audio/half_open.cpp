// Opening each half on the audio layer, running its pump and closing it.
#include <algorithm>

#include "capture/session/capture_log.hpp"
#include "capture/audio/devices.hpp"
#include "capture/audio/half_pump.hpp"
#include "capture/audio/machine.hpp"
#include "capture/audio/mic_privacy.hpp"
#include "capture/audio/process_loopback.hpp"

namespace mivo::capture::audio {

namespace {

constexpr auto kBuffer = std::chrono::seconds(1);

using mivo::audio::Error;

// For failures that need no microphone-specific wording; layer_failure does the translation.
HalfFailure plain(const Error& e) { return half_failure(layer_failure(e)); }

std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A failure of the microphone's device, with `before` in front of its text: refused when the
// system denied access, or when its words say so.
CaptureError mic_device_failure(const Error& e, std::string_view before = {}) {
    // The prefix takes part in the word search below, so it must not contain "denied" or "access"
    // itself, or each failure carrying it would become a refusal.
    const std::string text = std::string(before) + e.text;
    // The error kind decides first, so a denial is recognised even when its text holds neither of
    // the words searched for.
    if (e.kind == Error::Kind::denied) {
        capture_log(LogLevel::warning, "microphone refused: " + text);
        return CaptureError{ErrorKind::refused, std::string(kMicAccessText)};
    }
    return classify_mic_failure(text);
}

}  // namespace

// Matches anywhere in the text and in any ASCII case, so "Access is denied" is a refusal. The user
// then gets the fixed access text, and the original words survive only in the log.
CaptureError classify_mic_failure(const std::string& text) {
    const std::string lower = lower_ascii(text);
    if (lower.find("denied") != std::string::npos || lower.find("access") != std::string::npos) {
        capture_log(LogLevel::warning, "microphone refused: " + text);
        return CaptureError{ErrorKind::refused, std::string(kMicAccessText)};
    }
    return CaptureError{ErrorKind::plain, text};
}

CaptureError microphone_open_failure(const Error& e) { return mic_device_failure(e, "could not open the microphone: "); }

// The range is checked before the sample type, so a device reporting 0 Hz is described by its
// numbers. Only 32-bit float and 16-bit integer samples pass; nullopt means the format can be
// used.
std::optional<HalfFailure> unreadable_format(const mivo::audio::MixFormat& f, std::string_view what) {
    if (!format_in_range(f))
        return plain_failure(std::string(what) + " reports " + std::to_string(f.channels) + " channels at " +
                             std::to_string(f.rate) + " Hz, which cannot be recorded");
    const bool readable = f.is_float32() || (f.type == mivo::audio::SampleType::int16 && f.bits_per_sample == 16);
    if (!readable) return plain_failure(std::string(what) + " delivers samples in a format that cannot be read");
    return std::nullopt;
}

// Runs on the half's own thread from opening to the end of the pump. A failure before
// report_half_opened is returned without any report made here; after it, the result is whatever
// the pump gives.
std::optional<HalfFailure> run_mic_half(const std::shared_ptr<mivo::audio::Backend>& be, const mix::SharedMixer& mixer, const std::optional<std::string>& mic_uid,
                                        const std::atomic<bool>& stop, HalfReporter& reporter) {
    // The privacy state comes first, so a blocked microphone gets the refusal text rather than
    // some later device error.
    if (auto p = microphone_privacy_state(*be)) {
        capture_log(LogLevel::warning, "microphone refused: " + std::string(privacy_switch_text(*p)));
        return microphone_refused();
    }
    if (auto s = be->reachable(); !s) return plain(s.error());
    auto picked = pick_device(*be, mic_uid, mivo::audio::Flow::capture);
    if (!picked) {
        // pick_device has already tried the default, so this kind means there is nothing to record
        // from, and it carries its own failure class.
        if (picked.error().kind == Error::Kind::no_device)
            return HalfFailure{CaptureError{ErrorKind::refused, std::string(kNoMicText)}, FailureClass::no_device};
        return half_failure(mic_device_failure(picked.error()));
    }
    auto fmt = be->capture_format(picked->device);
    if (!fmt) return half_failure(mic_device_failure(fmt.error()));
    // Must pass before the stream is opened and the sink is built from these channel and rate
    // values.
    if (auto bad = unreadable_format(*fmt, "the microphone")) return bad;
    auto stream = be->open_capture(picked->device, *fmt, kBuffer);
    if (!stream) return half_failure(microphone_open_failure(stream.error()));
    const std::string device_id = picked->device.id;
    HalfSink sink(Half::mic, PumpFormat{device_id, fmt->channels, fmt->rate, fmt->type, fmt->bits_per_sample, true, false},
                  mixer, be->clock(), stop);
    // The half reports itself opened only once the stream has started, so a device that opens but
    // will not start still counts as a failure to open.
    if (auto s = (*stream)->start(sink); !s) return plain(s.error());
    report_half_opened(reporter, HalfReport{picked->name, picked->uid, picked->fell_back});
    return pump_half(*be, **stream, sink, stop, nullptr);
}

// Picks the playback device whose sound is to be recorded, together with the report that names it.
// It opens no stream, so the caller can still use the device for silent playback.
std::expected<OutputDevice, HalfFailure> open_output_device(mivo::audio::Backend& be,
                                                            const std::optional<std::string>& output_uid) {
    if (auto s = be.reachable(); !s) return std::unexpected(plain(s.error()));
    auto picked = pick_device(be, output_uid, mivo::audio::Flow::render);
    if (!picked) {
        if (picked.error().kind == Error::Kind::no_device)
            return std::unexpected(plain_failure("no sound output on this machine: " + picked.error().text,
                                                 FailureClass::no_device));
        return std::unexpected(plain(picked.error()));
    }
    return OutputDevice{picked->device, HalfReport{picked->name, picked->uid, picked->fell_back}};
}

namespace {

// What the output device plays, set up in the format it reports.
std::expected<std::unique_ptr<mivo::audio::CaptureStream>, HalfFailure> open_output_loopback(mivo::audio::Backend& be,
                                                                                              const mivo::audio::Endpoint& device) {
    auto fmt = be.capture_format(device);
    if (!fmt) return std::unexpected(plain(fmt.error()));
    if (auto bad = unreadable_format(*fmt, "the output device")) return std::unexpected(*bad);
    auto stream = be.open_capture(device, *fmt, kBuffer);
    if (!stream) return std::unexpected(plain_failure("could not open system audio: " + stream.error().text));
    return std::move(*stream);
}

}  // namespace

// Joins a stream, its sink and, for an output device, silent playback into one object the system
// half can own. Without a device the stream is a process loopback: nothing is played and the sink
// is told so by the last format value.
std::expected<LoopbackStream, HalfFailure> start_loopback_stream(std::shared_ptr<mivo::audio::Backend> be,
                                                                 std::unique_ptr<mivo::audio::CaptureStream> stream,
                                                                 const std::optional<mivo::audio::Endpoint>& device,
                                                                 bool follow_default, const mix::SharedMixer& mixer,
                                                                 const std::atomic<bool>& stop) {
    LoopbackStream s;
    // Windows delivers no loopback packets from an output while nothing plays on it, so silence is
    // started before the capture. It may not start, which is why the sink is given has_value() and
    // not an assumption.
    if (device) s.silent = start_silent_playback(be, *device, follow_default);
    const mivo::audio::MixFormat& f = stream->format();
    // The sink lives on the heap because the stream keeps delivering to it after this
    // LoopbackStream is moved to the caller; its address must not change.
    s.sink = std::make_unique<HalfSink>(Half::system,
                                        PumpFormat{std::string(), f.channels, f.rate, f.type, f.bits_per_sample,
                                                   s.silent.has_value(), !device},
                                        mixer, be->clock(), stop);
    s.stream = std::move(stream);
    if (auto r = s.stream->start(*s.sink); !r) {
        // The stream goes first, while its sink still exists, and then the silence that was
        // started for it is stopped, so a failed start leaves nothing playing.
        s.stream.reset();
        if (s.silent) stop_silent_playback(*s.silent);
        return std::unexpected(plain(r.error()));
    }
    return s;
}

// Chooses among three sources: one program's process tree, every program except this one, or an
// output device. A named program has no fallback, so its failure ends the half. Only the output
// device fills in the report; the others leave its name and uid empty.
std::optional<HalfFailure> run_system_half(const std::shared_ptr<mivo::audio::Backend>& be, const mix::SharedMixer& mixer, std::optional<std::uint32_t> process_id,
                                           const std::optional<std::string>& output_uid, const std::atomic<bool>& stop,
                                           HalfReporter& reporter) {
    std::optional<LoopbackStream> stream;
    std::string word;
    HalfReport report;
    if (process_id) {
        auto opened = activate_process_loopback(*be, *process_id, mivo::audio::LoopbackMode::include_tree);
        if (!opened) return opened.error();
        auto s = start_loopback_stream(be, std::move(*opened), std::nullopt, false, mixer, stop);
        if (!s) return s.error();
        stream = std::move(*s);
        word = "app";
    } else {
        const auto build = windows_build(be->os_version());
        if (build && *build >= 22000) {
            // Excluding the own process tree keeps the application's own sounds out of the
            // recording.
            auto opened = activate_process_loopback(*be, be->own_process_id(), mivo::audio::LoopbackMode::exclude_tree);
            std::expected<LoopbackStream, HalfFailure> s =
                opened ? start_loopback_stream(be, std::move(*opened), std::nullopt, false, mixer, stop)
                       : std::unexpected(opened.error());
            if (s) {
                stream = std::move(*s);
                word = "everyone";
            } else {
                // Not fatal: stream stays empty, and that is what sends control into the output
                // device branch below.
                capture_log(LogLevel::warning, "every-program capture refused, listening to the default output instead: " +
                            capture_error_text(s.error().error));
            }
        }
        if (!stream) {
            auto out = open_output_device(*be, output_uid);
            if (!out) return out.error();
            auto opened = open_output_loopback(*be, out->device);
            if (!opened) return opened.error();
            // True when no output was chosen or the chosen one was missing. With "A" chosen and
            // active it is false, and the silent playback is not told to follow the default.
            const bool follow = !output_uid || output_uid->empty() || out->report.fell_back;
            auto s = start_loopback_stream(be, std::move(*opened), out->device, follow, mixer, stop);
            if (!s) return s.error();
            stream = std::move(*s);
            word = "output";
            report = out->report;
        }
    }
    {
        // The block releases the mixer before the pump starts, since the pump's sink works with
        // the same mixer. With a poisoned lock the source word is skipped and the half still runs.
        auto g = mixer->lock();
        if (!g.poisoned()) mix::add_source_word(*g, word);
    }
    report_half_opened(reporter, report);
    auto result = pump_half(*be, *stream->stream, *stream->sink, stop, stream->silent ? &*stream->silent : nullptr);
    // Closed before the silent playback and while the sink is still alive, the same order as after
    // a failed start.
    stream->stream.reset();
    if (stream->silent) stop_silent_playback(*stream->silent);
    return result;
}

// Tries the same routes as the halves but starts no stream and drops whatever it opens. The reason
// for a failure is lost. Because pick_device falls back, true can also mean that the default
// device opens while the one in uid is gone.
bool probe_open_half(const std::shared_ptr<mivo::audio::Backend>& be, bool microphone, const std::optional<std::string>& uid) {
    if (microphone && microphone_privacy_state(*be)) return false;
    if (!microphone) {
        const auto build = windows_build(be->os_version());
        // A working process loopback is enough for the system half, whatever uid says; if it
        // fails, the output device is tried as in run_system_half.
        if (build && *build >= 22000 &&
            be->open_process_loopback(be->own_process_id(), mivo::audio::LoopbackMode::exclude_tree, kProcessLoopbackLimit))
            return true;
    }
    if (!be->reachable()) return false;
    auto picked = pick_device(*be, uid, microphone ? mivo::audio::Flow::capture : mivo::audio::Flow::render);
    if (!picked) return false;
    auto fmt = be->capture_format(picked->device);
    if (!fmt || unreadable_format(*fmt, "the device")) return false;
    return be->open_capture(picked->device, *fmt, kBuffer).has_value();
}

}  // namespace mivo::capture::audio
