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

mivo::audio::Error no_object() { return mivo::audio::Error{mivo::audio::codes::kPointer, mivo::audio::message_for_code(mivo::audio::codes::kPointer)}; }

HalfFailure plain(const mivo::audio::Error& e) { return half_failure(windows_failure(e)); }

std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

CaptureError classify_mic_failure(const std::string& text) {
    const std::string lower = lower_ascii(text);
    if (lower.find("denied") != std::string::npos || lower.find("access") != std::string::npos ||
        lower.find("0x80070005") != std::string::npos) {
        capture_log(LogLevel::warning, "microphone refused: " + text);
        return CaptureError{ErrorKind::refused, std::string(kMicAccessText)};
    }
    return CaptureError{ErrorKind::plain, text};
}

CaptureError microphone_open_failure(const mivo::audio::Error& e) {
    return classify_mic_failure("could not open the microphone: " + mivo::audio::error_text(e));
}

std::optional<HalfFailure> unreadable_format(const mivo::audio::MixFormat& f, std::string_view what) {
    if (!format_in_range(f))
        return plain_failure(std::string(what) + " reports " + std::to_string(f.channels) + " channels at " +
                             std::to_string(f.rate) + " Hz, which cannot be recorded");
    const bool readable = f.is_float32() || (f.type == mivo::audio::SampleType::int16 && f.bits_per_sample == 16);
    if (!readable) return plain_failure(std::string(what) + " delivers samples in a format that cannot be read");
    return std::nullopt;
}

std::optional<HalfFailure> run_mic_half(const mix::SharedMixer& mixer, const std::optional<std::string>& mic_uid,
                                        const std::atomic<bool>& stop, HalfReporter& reporter) {
    auto be = mivo::audio::installed_backend();
    if (auto p = microphone_privacy_state(*be)) {
        capture_log(LogLevel::warning, "microphone refused: " + std::string(privacy_switch_text(*p)));
        return microphone_refused();
    }
    if (auto s = open_device_enumerator(*be); !s) return plain(s.error());
    auto picked = pick_device(*be, mic_uid, mivo::audio::Flow::capture);
    if (!picked) {
        if (picked.error().code == mivo::audio::codes::kNotFound)
            return HalfFailure{CaptureError{ErrorKind::refused, std::string(kNoMicText)}, FailureClass::no_device};
        return half_failure(classify_mic_failure(mivo::audio::error_text(picked.error())));
    }
    auto activated = be->activate(picked->device);
    if (!activated || !*activated)
        return half_failure(classify_mic_failure(mivo::audio::error_text(activated ? no_object() : activated.error())));
    mivo::audio::AudioClient& client = **activated;
    auto fmt = client.mix_format();
    if (!fmt) return plain(fmt.error());
    if (auto bad = unreadable_format(*fmt, "the microphone")) return bad;
    if (auto s = client.initialize(mivo::audio::kStreamEventCallback, kBuffer, *fmt, std::nullopt); !s)
        return half_failure(microphone_open_failure(s.error()));
    if (auto s = client.attach_event(); !s) return plain(s.error());
    if (auto s = client.capture_service(); !s) return plain(s.error());
    if (auto s = client.start(); !s) return plain(s.error());
    report_half_opened(reporter, HalfReport{picked->name, picked->uid, picked->fell_back});
    const std::string device_id = picked->device.id;
    PumpFormat pf{device_id, fmt->channels, fmt->rate, fmt->type, fmt->bits_per_sample, true, false};
    auto result = pump_half(*be, client, Half::mic, pf, mixer, stop, nullptr);
    (void)client.stop();
    return result;
}

std::expected<OutputDevice, HalfFailure> open_output_device(mivo::audio::Backend& be,
                                                            const std::optional<std::string>& output_uid) {
    if (auto s = open_device_enumerator(be); !s) return std::unexpected(plain(s.error()));
    auto picked = pick_device(be, output_uid, mivo::audio::Flow::render);
    if (!picked) {
        if (picked.error().code == mivo::audio::codes::kNotFound)
            return std::unexpected(plain_failure("no sound output on this machine: " + mivo::audio::error_text(picked.error()),
                                                 FailureClass::no_device));
        return std::unexpected(plain(picked.error()));
    }
    auto activated = be.activate(picked->device);
    if (!activated) return std::unexpected(plain(activated.error()));
    if (!*activated) return std::unexpected(plain(no_object()));
    return OutputDevice{std::move(*activated), picked->device, HalfReport{picked->name, picked->uid, picked->fell_back}};
}

std::expected<LoopbackStream, HalfFailure> start_loopback_stream(std::shared_ptr<mivo::audio::Backend> be,
                                                                 std::unique_ptr<mivo::audio::AudioClient> client,
                                                                 const std::optional<mivo::audio::Endpoint>& device,
                                                                 bool follow_default) {
    LoopbackStream s;
    s.client = std::move(client);
    if (device) {
        auto fmt = s.client->mix_format();
        if (!fmt) return std::unexpected(plain(fmt.error()));
        if (auto bad = unreadable_format(*fmt, "the output device")) return std::unexpected(*bad);
        s.format = *fmt;
    } else {
        s.format = mivo::audio::kLoopbackFormat;
    }
    if (auto r = s.client->initialize(mivo::audio::kStreamLoopback | mivo::audio::kStreamEventCallback, kBuffer, s.format, std::nullopt);
        !r)
        return std::unexpected(plain_failure("could not open system audio: " + mivo::audio::error_text(r.error())));
    if (auto r = s.client->attach_event(); !r) return std::unexpected(plain(r.error()));
    if (auto r = s.client->capture_service(); !r) return std::unexpected(plain(r.error()));
    if (device) s.silent = start_silent_playback(be, *device, follow_default);
    if (auto r = s.client->start(); !r) {
        if (s.silent) stop_silent_playback(*s.silent);
        return std::unexpected(plain(r.error()));
    }
    return s;
}

std::optional<HalfFailure> run_system_half(const mix::SharedMixer& mixer, std::optional<std::uint32_t> process_id,
                                           const std::optional<std::string>& output_uid, const std::atomic<bool>& stop,
                                           HalfReporter& reporter) {
    auto be = mivo::audio::installed_backend();
    std::optional<LoopbackStream> stream;
    std::string word;
    HalfReport report;
    if (process_id) {
        auto client = activate_process_loopback(*be, *process_id, mivo::audio::LoopbackMode::include_tree);
        if (!client) return client.error();
        auto s = start_loopback_stream(be, std::move(*client), std::nullopt, false);
        if (!s) return s.error();
        stream = std::move(*s);
        word = "app";
    } else {
        const auto build = windows_build(be->os_version());
        if (build && *build >= 22000) {
            auto client = activate_process_loopback(*be, be->own_process_id(), mivo::audio::LoopbackMode::exclude_tree);
            std::expected<LoopbackStream, HalfFailure> s = client ? start_loopback_stream(be, std::move(*client), std::nullopt, false)
                                                                  : std::unexpected(client.error());
            if (s) {
                stream = std::move(*s);
                word = "everyone";
            } else {
                capture_log(LogLevel::warning, "every-program capture refused, listening to the default output instead: " +
                            capture_error_text(s.error().error));
            }
        }
        if (!stream) {
            auto out = open_output_device(*be, output_uid);
            if (!out) return out.error();
            const bool follow = !output_uid || output_uid->empty() || out->report.fell_back;
            auto s = start_loopback_stream(be, std::move(out->client), out->device, follow);
            if (!s) return s.error();
            stream = std::move(*s);
            word = "output";
            report = out->report;
        }
    }
    {
        auto g = mixer->lock();
        if (!g.poisoned()) mix::add_source_word(*g, word);
    }
    report_half_opened(reporter, report);
    const bool has_silent = stream->silent.has_value();
    PumpFormat pf{std::string(), stream->format.channels, stream->format.rate, stream->format.type,
                  stream->format.bits_per_sample, has_silent, word != "output"};
    auto result = pump_half(*be, *stream->client, Half::system, pf, mixer, stop, has_silent ? &*stream->silent : nullptr);
    (void)stream->client->stop();
    stream->client.reset();
    if (stream->silent) stop_silent_playback(*stream->silent);
    return result;
}

bool probe_open_half(bool microphone, const std::optional<std::string>& uid) {
    auto be = mivo::audio::installed_backend();
    if (microphone && microphone_privacy_state(*be)) return false;
    auto test_event = [](mivo::audio::AudioClient& c) { (void)c.attach_event(); };
    if (!microphone) {
        const auto build = windows_build(be->os_version());
        if (build && *build >= 22000) {
            auto client = activate_process_loopback(*be, be->own_process_id(), mivo::audio::LoopbackMode::exclude_tree);
            if (client && (*client)->initialize(mivo::audio::kStreamLoopback | mivo::audio::kStreamEventCallback, kBuffer,
                                                mivo::audio::kLoopbackFormat, std::nullopt)) {
                test_event(**client);
                return true;
            }
        }
    }
    if (!open_device_enumerator(*be)) return false;
    auto picked = pick_device(*be, uid, microphone ? mivo::audio::Flow::capture : mivo::audio::Flow::render);
    if (!picked) return false;
    auto client = be->activate(picked->device);
    if (!client || !*client) return false;
    auto fmt = (*client)->mix_format();
    if (!fmt || unreadable_format(*fmt, "the device")) return false;
    const std::uint32_t flags = microphone ? mivo::audio::kStreamEventCallback : mivo::audio::kStreamLoopback | mivo::audio::kStreamEventCallback;
    if (!(*client)->initialize(flags, kBuffer, *fmt, std::nullopt)) return false;
    test_event(**client);
    return true;
}

}  // namespace mivo::capture::audio
