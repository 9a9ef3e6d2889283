// Which audio layer runs, chosen once at the program's start: PulseAudio, unless MIVO_PLATFORM=sim
// asks for the simulated machine (MIVO_SIM scripts it); the simulated machine too when PulseAudio
// does not answer, and an empty one when the script cannot be used. A choice that falls back comes
// with one line for the log that says what was asked, why it could not be had and what runs instead.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/result.hpp"
#include "platform/audio/audio.hpp"

namespace mivo::app {

struct AudioChoice {
    std::shared_ptr<audio::Backend> backend;
    std::optional<std::string> note;  // one line for the log when the choice fell back
};

// How each layer is made (the program's own in audio_layers(); tests hand in their own).
struct AudioLayers {
    std::function<Result<std::shared_ptr<audio::Backend>>()> pulse;       // connects to PulseAudio
    std::function<Result<std::shared_ptr<audio::Backend>>()> simulated;   // the machine MIVO_SIM scripts
    std::function<std::shared_ptr<audio::Backend>()> empty;               // a machine with no devices
};

// `platform`: MIVO_PLATFORM's value (none: unset). Any value but "sim" tries PulseAudio first.
AudioChoice choose_audio(std::optional<std::string_view> platform, const AudioLayers& layers);

// PulseAudio, the MIVO_SIM machine and the empty machine, on the system clock.
AudioLayers audio_layers();

}  // namespace mivo::app
