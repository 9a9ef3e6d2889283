// Chooses the audio layer at start-up: MIVO_PLATFORM=sim (MIVO_SIM scripts it) or linux
// (PulseAudio). Without MIVO_PLATFORM, linux when the server answers, else sim with one line on
// standard error saying so.
#pragma once
#include <memory>

#include "platform/audio/audio.hpp"

namespace mivo::audio {

std::shared_ptr<Backend> choose_backend_from_environment();

}  // namespace mivo::audio
