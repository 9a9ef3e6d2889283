// The speech model carried inside the program: loaded once per process, on first use, into our
// inference engine with its input fixed to 15 600 samples.
#pragma once
#include <cstdint>
#include <span>

#include "capture/scan/speech_scores.hpp"

namespace mivo::capture {

// The model's bytes as the program carries them.
std::span<const std::uint8_t> embedded_speech_model();

// Loads a model from bytes; fails with "the speech model would not load: " and the engine's text.
SpeechModelOutcome load_speech_model_from(std::span<const std::uint8_t> bytes);
// Loads the embedded model.
SpeechModelOutcome load_speech_model();
// The process's one outcome of load_speech_model, made by the first caller.
const SpeechModelOutcome& speech_model();

}  // namespace mivo::capture
