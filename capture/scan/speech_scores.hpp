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

// 16 kHz samples from 48 kHz ones: each group of three (the last may hold one or two) becomes its mean.
std::vector<float> decimate_by_three(std::span<const float> samples);
// Starts of the windows over `length` decimated samples.
std::vector<std::size_t> scan_window_starts(std::size_t length);
// The score of one window from its class values.
std::int32_t window_score(std::span<const float> values);

// Scores one channel with the given model outcome.
Result<std::vector<std::int32_t>> speech_scores(std::span<const float> samples, const SpeechModelOutcome& model);

}  // namespace mivo::capture
