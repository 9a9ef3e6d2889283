/*
 * Gathers level statistics packet by packet and condenses them on request. Each packet feeds both
 * the totals of the whole track and an open window; a full window adds one entry to a histogram of
 * loudness, from which the snapshot derives noise floor and speech level. A rebuild restarts the
 * window and histogram but keeps the totals, and the microphone's first values can be saved across
 * it, taken out and put back.
 */
#include "capture/session/track_levels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/runtime/saturate.hpp"

namespace mivo::capture {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Below this an RMS is zero once held in single precision.
constexpr double kZeroInSingle = 7.006492321624085e-46;
// Seconds at least this many dB above the floor count as speech.
constexpr std::size_t kSpeechAboveFloor = 15;

void bump(std::uint32_t& c) {
    if (c < kU32Max) ++c;
}

void close_window(LevelTrack& t) {
    // The only caller closes a window holding at least kWindowSamples, so the divisor is not zero.
    const double rms = std::sqrt(t.window_sum_squares / static_cast<double>(t.window_samples));
    if (rms > kZeroInSingle) {
        // Zeros pull the RMS down, so a window with more than a tenth of them stays out of the
        // histogram: of 48 000 samples, 4 800 zeros still pass and 4 801 do not. It still counts
        // as a second with sound.
        if (t.window_zeros * 10 <= t.window_samples) bump(t.histogram[level_bin(rms)]);
        bump(t.sound_seconds);
    }
    t.window_sum_squares = 0.0;
    t.window_samples = 0;
    t.window_zeros = 0;
}

}  // namespace

std::size_t level_bin(double rms) {
    if (rms <= static_cast<double>(1e-9f)) return 0;
    const float r = static_cast<float>(rms);
    const float db = static_cast<float>(20.0 * std::log10(static_cast<double>(r)));
    // An RMS of 0.1 is -20 dB and lands in bin 100; levels above full scale, infinity included,
    // end in bin 120.
    const double bin = std::clamp(static_cast<double>(std::round(db)) + 120.0, 0.0, 120.0);
    return saturating_cast<std::size_t>(bin);
}

void track_levels_add(LevelTrack& t, std::uint64_t position, std::span<const float> samples) {
    const std::size_t n = samples.size();
    if (n == 0) return;
    ++t.pushes;
    if (!t.started) {
        t.started = true;
        t.first_position = position;
        // last_sound_end survives a rebuild, so a first packet placed before sound already counted
        // cannot pull this mark back.
        t.heard_from = std::max(position, t.last_sound_end);
    }

    double sum = 0.0;
    std::uint64_t zeros = 0;
    float peak = t.peak;
    for (const float x : samples) {
        const float a = std::fabs(x);
        const bool silent = !(a > 0.0f);  // exactly zero, or NaN
        zeros += silent ? 1u : 0u;
        peak = a > peak ? a : peak;
        // A NaN sample counts as silence here too, so one bad sample cannot turn the
        // track's energy into NaN for the rest of the recording.
        const double d = silent ? 0.0 : static_cast<double>(x);
        sum += d * d;
    }
    t.peak = peak;
    t.sum_squares += sum;
    t.window_sum_squares += sum;
    t.sample_count += n;
    t.window_samples += n;
    t.window_zeros += zeros;

    // A window closes at the first packet boundary at or after one second of samples.
    if (t.window_samples >= kWindowSamples) close_window(t);

    if (zeros < n) {
        const std::uint64_t end =
            position > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                     : position + n;
        t.last_sound_end = std::max(t.last_sound_end, end);
    }
}

LevelSnapshot level_snapshot(const LevelTrack& t) {
    std::size_t j = 0;
    while (j < kHistogramBins && t.histogram[j] == 0) ++j;
    if (j == kHistogramBins) return LevelSnapshot{};

    LevelSnapshot out;
    out.floor_db = static_cast<float>(static_cast<int>(j) - 120);
    // With the floor in bin 50 (-70 dB), speech starts at bin 65 (-55 dB). From a floor in bin 106
    // upwards no bin is left, and only the floor is reported.
    const std::size_t first_loud = j + kSpeechAboveFloor;
    if (first_loud >= kHistogramBins) return out;

    std::uint32_t loud = 0;
    for (std::size_t b = first_loud; b < kHistogramBins; ++b) {
        loud = t.histogram[b] > kU32Max - loud ? kU32Max : loud + t.histogram[b];
    }
    if (loud == 0) return out;

    const std::uint32_t ninety = saturating_cast<std::uint32_t>(std::floor(0.9 * static_cast<double>(loud)));
    // The rank of the wanted second, counted from the quietest: 20 loud seconds give 18 + 1, the
    // 19th; a single one gives the 1st.
    const std::uint32_t target = std::min(loud, ninety == kU32Max ? kU32Max : ninety + 1);
    // Wider than the bins, so adding saturated counts cannot wrap before the target is reached.
    std::uint64_t running = 0;
    for (std::size_t b = first_loud; b < kHistogramBins; ++b) {
        running += t.histogram[b];
        if (running >= target) {
            out.speech_db = static_cast<float>(static_cast<int>(b) - 120);
            break;
        }
    }
    out.speech_sec = loud;
    return out;
}

void track_levels_rebuilt(LevelTrack& t, bool microphone) {
    t.window_sum_squares = 0.0;
    t.window_samples = 0;
    t.window_zeros = 0;
    t.histogram.fill(0);
    if (!microphone) return;
    // A second rebuild before the values are taken must not replace them with those set in
    // between. A track without a packet saves present as false, so a later rebuild may still save.
    if (!t.saved_first.present) {
        t.saved_first = SavedFirstValues{t.started, t.first_position, t.heard_from};
    }
    t.started = false;
    t.heard_from = 0;
}

SavedFirstValues take_saved_first_values(LevelTrack& t) {
    SavedFirstValues v = t.saved_first;
    t.saved_first = SavedFirstValues{};
    return v;
}

void restore_first_values(LevelTrack& t, const SavedFirstValues& saved) {
    if (!saved.present) return;
    // With started set, the next packet leaves the restored values alone.
    t.started = true;
    t.first_position = saved.first_position;
    t.heard_from = saved.heard_from;
}

}  // namespace mivo::capture
