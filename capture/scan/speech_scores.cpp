/*
 * Turns one channel of 48 kHz samples into scores from 0 to 100, one per window. Groups of three
 * samples are averaged down to 16 kHz, scan_window_starts lays overlapping windows over the
 * result, and one session runs them in order, so score i belongs to start i. A caller that has
 * already decimated enters at speech_scores_decimated. A failure in any window ends the channel
 * with an error and drops the scores gathered so far.
 */
#include "capture/scan/speech_scores.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "capture/scan/sample_buffer.hpp"
#include "core/runtime/saturate.hpp"

namespace mivo::capture {

Decimator::Decimator(std::size_t expected) : out_(sample_buffer((expected + 2) / 3)) {}

void Decimator::close_group() {
    out_.push_back(sum_ / static_cast<float>(in_group_));
    sum_ = 0.0f;
    in_group_ = 0;
}

void Decimator::add_strided(const float* x, std::size_t n, std::size_t stride) {
    // Finishes a group left open by earlier calls first, so group boundaries do not depend on how
    // the input was split across calls.
    std::size_t i = 0;
    while (i < n && in_group_ != 0) add(x[stride * i++]);
    for (; i + 3 <= n; i += 3) {
        float sum = 0.0f;  // as add() sums a group: from zero, in order
        sum += x[stride * i];
        sum += x[stride * (i + 1)];
        sum += x[stride * (i + 2)];
        out_.push_back(sum / 3.0f);
    }
    while (i < n) add(x[stride * i++]);
}

std::vector<float> Decimator::finish() && {
    // A last group of one or two is divided by its own count; the check keeps an empty group from
    // dividing by zero.
    if (in_group_ > 0) close_group();
    return std::move(out_);
}

std::vector<float> decimate_by_three(std::span<const float> samples) {
    Decimator d(samples.size());
    for (float x : samples) d.add(x);
    return std::move(d).finish();
}

std::vector<std::size_t> scan_window_starts(std::size_t length) {
    if (length <= kScanWindow) return {0};
    std::vector<std::size_t> starts;
    const std::size_t last = length - kScanWindow;
    for (std::size_t s = 0; s <= last; s += kScanHop) starts.push_back(s);
    // The tail gets its own window unless the hops land on it: length 20000 gives last 4400 and
    // starts 0 and 4400.
    if (starts.back() != last) starts.push_back(last);
    return starts;
}

std::int32_t window_score(std::span<const float> values) {
    float m = 0.0f;
    for (std::size_t k = 0; k < 4 && k < values.size(); ++k)
        if (values[k] > m) m = values[k];  // NaN never compares greater
    // 0.875 becomes 87.5 and then 88.
    const float scaled = std::round(m * 100.0f);  // halves away from zero
    return std::clamp(saturating_cast<std::int32_t>(scaled), 0, 100);
}

Result<std::vector<std::int32_t>> speech_scores(std::span<const float> samples, const SpeechModelOutcome& model) {
    if (!model) return fail(model.error());
    return speech_scores_decimated(decimate_by_three(samples), model);
}

Result<std::vector<std::int32_t>> speech_scores_decimated(std::span<const float> z, const SpeechModelOutcome& model) {
    if (!model) return fail(model.error());
    const std::vector<std::size_t> starts = scan_window_starts(z.size());
    auto session = (*model)->new_session();
    if (!session) return fail("the speech model failed: " + session.error());
    std::vector<std::int32_t> scores;
    scores.reserve(starts.size());
    std::vector<float> window(kScanWindow);
    for (std::size_t s : starts) {
        std::fill(window.begin(), window.end(), 0.0f);
        // A channel shorter than one window is followed by zeros; an empty one still gets one
        // all-zero window and thus one score.
        const std::size_t n = std::min(kScanWindow, z.size() - std::min(s, z.size()));
        std::copy_n(z.begin() + static_cast<std::ptrdiff_t>(s), n, window.begin());
        auto outs = (*session)->run(window);
        if (!outs) return fail("the speech model failed: " + outs.error());
        if (outs->empty()) return fail(std::string("the speech model gave no output"));
        auto values = engine::f32_values(outs->front());
        if (!values) return fail(values.error());
        if (values->size() != kScanClasses)
            return fail("the speech model answered " + std::to_string(values->size()) + " scores, not " +
                        std::to_string(kScanClasses));
        scores.push_back(window_score(*values));
    }
    return scores;
}

}  // namespace mivo::capture
