// Window scores of one channel of a piece: decimated to 16 kHz by group means, cut into windows of
// 15 600 samples every 7 800 (plus one that ends at the channel's end), each run through the speech
// model and scored 0..100 from the largest of its first four class values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capture/scan/engine/engine.hpp"
#include "core/runtime/result.hpp"

namespace mivo::capture {

inline constexpr std::size_t kScanWindow = 15600;
inline constexpr std::size_t kScanHop = 7800;
inline constexpr std::size_t kScanClasses = 521;

// One run of the model on one window; a session keeps its buffers across windows.
class SpeechSession {
public:
    virtual ~SpeechSession() = default;
    virtual Result<std::span<const engine::Output>> run(std::span<const float> window) = 0;
};

// A loaded speech model, shared and read-only.
class SpeechModel {
public:
    virtual ~SpeechModel() = default;
    virtual Result<std::unique_ptr<SpeechSession>> new_session() const = 0;
};

// What loading gave: the model or the failure text.
using SpeechModelOutcome = Result<std::shared_ptr<const SpeechModel>>;

// 16 kHz samples from 48 kHz ones as they come: each group of three from the start (the last may hold
// one or two) becomes its mean. The scan child decimates while it decodes, so that a piece is held at
// 16 kHz only.
class Decimator {
public:
    // Room for the decimated samples of `expected` input samples is made at once.
    explicit Decimator(std::size_t expected = 0);
    void add(float x) {
        sum_ += x;
        if (++in_group_ == 3) close_group();
    }
    // add() of x[0], x[stride], ... x[(n - 1) * stride] (one channel of interleaved frames), with the
    // same sums: whole groups are taken three samples at a time.
    void add_strided(const float* x, std::size_t n, std::size_t stride);
    // Every decimated sample, the last group's included.
    std::vector<float> finish() &&;

private:
    void close_group();
    std::vector<float> out_;
    float sum_ = 0.0f;
    int in_group_ = 0;
};

std::vector<float> decimate_by_three(std::span<const float> samples);
// Starts of the windows over `length` decimated samples.
std::vector<std::size_t> scan_window_starts(std::size_t length);
// The score of one window from its class values.
std::int32_t window_score(std::span<const float> values);

// Scores one channel with the given model outcome.
Result<std::vector<std::int32_t>> speech_scores(std::span<const float> samples, const SpeechModelOutcome& model);
// The same for a channel already decimated to 16 kHz.
Result<std::vector<std::int32_t>> speech_scores_decimated(std::span<const float> z, const SpeechModelOutcome& model);

}  // namespace mivo::capture
