// The audio layer on PulseAudio (also PipeWire's PulseAudio server): sources are the microphones,
// sinks the outputs, whose monitors carry what they play (the loopback of an output); sink inputs
// and source outputs are the audio sessions. Every request to the server has a time limit. A
// capture stream's packets reach its sink from the main loop's thread ("mivo-pulse"): the read
// callback joins what the server hands over and pushes it a tenth of the stream's buffer at a time.
//
// Not on Linux: per-process loopback (answered "not supported", so the meeting's sound falls back
// to the output's monitor), a separate default device for calls, the operating system's version
// values and the microphone consent switches (absent).
#pragma once
#include <memory>

#include "platform/audio/audio.hpp"
#include "core/runtime/result.hpp"

namespace mivo::audio::linux_audio {

// Connects to the PulseAudio server of this session within `limit`.
Result<std::shared_ptr<Backend>> connect_pulse(Nanos limit = std::chrono::seconds(2));

}  // namespace mivo::audio::linux_audio
