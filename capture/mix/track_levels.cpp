/*
 * Adds each packet into running totals and into a window that spans packets, then turns the totals
 * into decibels on request. Samples in a window that has not closed are in the sums and the peak
 * but not yet in sound_seconds.
 */
#include "capture/mix/track_levels.hpp"

#include <cmath>
#include <limits>

namespace mivo::mix {

void TotalsOnlyLevels::count(std::uint64_t, std::span<const float> samples) {
    if (samples.empty()) return;
    double squares = 0.0;
    for (float x : samples) {
        float a = std::fabs(x);
        if (a > totals_.peak) totals_.peak = a;
        squares += static_cast<double>(x) * static_cast<double>(x);
    }
    totals_.sum_of_squares += squares;
    totals_.sample_count += samples.size();
    window_squares_ += squares;
    window_samples_ += samples.size();
    // Packets are not split at the second: with 1024-sample packets the window closes after 47 of
    // them, at 48128 samples, and the next starts from zero.
    if (window_samples_ >= 48'000) {
        double rms = std::sqrt(window_squares_ / static_cast<double>(window_samples_));
        if (rms > 7.006492321624085e-46 && totals_.sound_seconds < std::numeric_limits<std::uint32_t>::max())
            ++totals_.sound_seconds;
        window_squares_ = 0.0;
        window_samples_ = 0;
    }
}

namespace {
float to_db(double v) {
    if (!(v > 1e-9)) return -120.0f;  // also NaN
    return static_cast<float>(20.0 * std::log10(v));
}
}  // namespace

float mean_db(const LevelTotals& t) {
    if (t.sample_count == 0) return -120.0f;
    return to_db(std::sqrt(t.sum_of_squares / static_cast<double>(t.sample_count)));
}

float peak_db(const LevelTotals& t) {
    if (t.sample_count == 0) return -120.0f;
    return to_db(static_cast<double>(t.peak));
}

}  // namespace mivo::mix
