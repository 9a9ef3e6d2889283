#include "capture/audio/half_pump.hpp"

#include <algorithm>
#include <cstring>

#include "capture/mix/half_clock.hpp"
#include "capture/session/session_levels.hpp"
#include "capture/audio/mic_privacy.hpp"

namespace mivo::capture::audio {

namespace {
constexpr auto kEventWait = std::chrono::milliseconds(200);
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

std::optional<HalfFailure> pump_half(mivo::audio::Backend& be, mivo::audio::AudioClient& client, Half half, const PumpFormat& format,
                                     const mix::SharedMixer& mixer, const std::atomic<bool>& stop,
                                     SilentPlayback* silent) {
    Clock& clock = be.clock();
    mix::HalfClock hclock(format.rate);
    bool zero_test = false;
    if (half == Half::mic) {
        {
            auto g = mixer->lock();
            if (!g.poisoned()) g->mic_rate = format.rate;
        }
        auto g = mixer->lock();
        zero_test = g.poisoned() || std::find(g->tested_microphones.begin(), g->tested_microphones.end(),
                                              format.device_id) == g->tested_microphones.end();
    }
    Nanos since = clock.awake();
    bool delivered = false;
    bool heard = false;
    bool expect = half == Half::mic ? true : format.continuous;
    bool process_loopback = format.process_loopback;
    std::vector<float> mono;
    std::vector<float> placed_buffer;  // the placed samples' storage, kept from packet to packet

    for (;;) {
        if (stop.load()) return std::nullopt;
        if (silent) {
            (void)feed_silence(*silent);
            if (default_output_changed(*silent))
                return plain_failure("the default output changed; reopening on the new one");
        }
        auto waited = client.wait(kEventWait);
        if (!waited) return plain_failure("waiting on the audio event failed: " + mivo::audio::error_text(waited.error()));
        for (;;) {
            // A stop is honoured between packets too: a device that delivers faster than they are
            // handled would otherwise keep the half (and the stop that joins it) here for good.
            if (stop.load()) return std::nullopt;
            auto packet = client.take_packet();
            if (!packet) return plain_failure("this half's audio stopped arriving: " + mivo::audio::error_text(packet.error()));
            if (packet->frames == 0) break;
            const std::uint32_t frames = packet->frames;
            bool all_zero = true;
            if (!packet->data.empty() && !(packet->flags & mivo::audio::kFlagSilent))
                all_zero = !packet_mono(half, packet->data, frames, format, mono);
            else
                mono.assign(frames, 0.0f);
            const bool time_valid = packet->boot_time_100ns != 0 && !(packet->flags & mivo::audio::kFlagTimestampError);
            {
                auto g = mixer->lock();
                if (!g.poisoned()) {
                    mix::Mixer& m = *g;
                    const double shift = mix::clock_shift_secs(m, half);
                    const bool counting_before = hclock.counting;
                    mix::PlacedPacket placed = mix::place_packet_on_clock(hclock, clock, packet->device_position, mono,
                                                                          time_valid, packet->boot_time_100ns, shift,
                                                                          std::move(placed_buffer));
                    if (!counting_before && hclock.counting) ++m.positions_counted;
                    if (hclock.fallbacks > 0) {
                        --hclock.fallbacks;
                        ++m.clocks_refused;
                    }
                    mix::push_half_audio(m, half, placed.time, placed.samples);
                    placed_buffer = std::move(placed.samples);
                }
            }
            const Nanos now = clock.awake();
            if (process_loopback && all_zero) {
                process_loopback = false;
                expect = true;
            }
            heard = heard || !all_zero;
            if (!(zero_test && !heard)) since = now;
            (void)client.release_packet(frames);
            delivered = true;
        }
        if (!expect) continue;
        if (clock.awake() - since < kSilenceLimit) continue;
        if (delivered && zero_test && !heard) return check_mic_zeroes(be, *mixer, format.device_id);
        return plain_failure("this half delivered nothing for 4s without an error");
    }
}

RebuildResult reopen_capture_with_deadline(const mix::SharedMixer& mixer, const RebuildRequest& request,
                                           std::optional<Capture> old, Nanos teardown,
                                           std::optional<double> device_event_age,
                                           std::shared_ptr<HalfSlots> slots) {
    Clock& clock = mivo::audio::installed_backend()->clock();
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
    auto capture = open_capture(mixer, request.source_id, request.microphone, request.system, request.mic_uid,
                                request.output_uid, std::move(slots));
    return RebuildResult{device_event_age, closed_after, clock.awake() - t1, std::nullopt, std::nullopt,
                         std::move(capture), old_health};
}

}  // namespace mivo::capture::audio
