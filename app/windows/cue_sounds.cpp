#include "app/windows/cue_sounds.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace mivo::app::windows {
namespace {

constexpr std::uint32_t kRate = 44100;

std::vector<std::uint8_t> wav_image(std::uint16_t channels, const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(samples.size() * 2);
    for (std::int16_t s : samples) {
        bytes.push_back(std::uint8_t(std::uint16_t(s) & 0xff));
        bytes.push_back(std::uint8_t(std::uint16_t(s) >> 8));
    }
    return sound::pcm16_wav(channels, kRate, bytes);
}

// One voice: silence, then a pitch glide, then a steady tone that decays to nothing at the end.
struct Voice {
    double lead_s;      // silence before the sound
    double glide_s;     // end of the glide, from the start of the file
    double from_hz;
    double to_hz;
    double decay_s;     // time constant of the tail
};

// Both channels of a cue, scaled so that the loudest sample is exactly kCuePeak. The right channel
// is a little quieter and a little later than the left.
std::vector<std::uint8_t> make_cue(std::size_t frames, const Voice& v) {
    std::vector<double> left(frames), right(frames);
    const double delay_s = 0.0004;
    auto render = [&](std::vector<double>& out, double gain, double delay) {
        double phase = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            double t = double(i) / kRate - delay;
            if (t < v.lead_s) {
                out[i] = 0;
                continue;
            }
            double hz = v.to_hz;
            if (t < v.glide_s) hz = v.from_hz + (v.to_hz - v.from_hz) * (t - v.lead_s) / (v.glide_s - v.lead_s);
            phase += 2 * std::numbers::pi * hz / kRate;
            double since = t - v.lead_s;
            double attack = std::min(1.0, since / 0.004);
            double tail = t < v.glide_s ? 1.0 : std::exp(-(t - v.glide_s) / v.decay_s);
            double total = double(frames) / kRate;
            double fade = std::clamp((total - t) / (total - v.glide_s), 0.0, 1.0);  // reaches 0 at the last frame
            out[i] = gain * attack * tail * fade * std::sin(phase);
        }
    };
    render(left, 1.0, 0);
    render(right, 0.82, delay_s);
    double peak = 0;
    for (std::size_t i = 0; i < frames; ++i) peak = std::max({peak, std::abs(left[i]), std::abs(right[i])});
    double k = peak > 0 ? kCuePeak / peak : 0;
    std::vector<std::int16_t> samples;
    samples.reserve(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        samples.push_back(std::int16_t(std::lround(left[i] * k)));
        samples.push_back(std::int16_t(std::lround(right[i] * k)));
    }
    return wav_image(2, samples);
}

}  // namespace

std::span<const std::uint8_t> start_cue_wav() {
    static const std::vector<std::uint8_t> wav = make_cue(kStartCueFrames, {0.0, 0.050, 380, 700, 0.035});
    return wav;
}

std::span<const std::uint8_t> end_cue_wav() {
    static const std::vector<std::uint8_t> wav = make_cue(kEndCueFrames, {0.020, 0.060, 580, 320, 0.040});
    return wav;
}

std::vector<std::uint8_t> synthesize_cue_tone() {
    std::vector<std::int16_t> samples(kTickSamples);
    const float omega = 15079.6455f;  // 2 pi 2400 in 32-bit floats
    const float tau = -0.005f;
    for (std::size_t n = 0; n < kTickSamples; ++n) {
        float t = float(n) / 44100.0f;
        float s = std::exp(t / tau) * std::sin(t * omega) * 0.5f * 32767.0f;
        s = std::clamp(s, -32768.0f, 32767.0f);
        samples[n] = std::int16_t(s);  // truncation toward zero
    }
    return wav_image(1, samples);
}

std::span<const std::uint8_t> tick_wav() {
    static const std::vector<std::uint8_t> wav = synthesize_cue_tone();  // built once, whoever asks first
    return wav;
}

void play_cue_sound(sound::CuePlayer& player, std::uint8_t cue) {
    if (cue == 0)
        player.play(start_cue_wav());
    else if (cue == 1)
        player.play(end_cue_wav());
    else
        player.play(tick_wav());
}

}  // namespace mivo::app::windows
