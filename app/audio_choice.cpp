#include "app/audio_choice.hpp"

#include "platform/audio/linux/pulse_backend.hpp"
#include "platform/audio/sim/sim_backend.hpp"

namespace mivo::app {

// Tries the layers in turn, stops at the first that answers and gathers the reasons for a fallback
// into one note.
AudioChoice choose_audio(std::optional<std::string_view> platform, const AudioLayers& layers) {
    // Stays empty only when the simulated machine was asked for, which is how the code below tells
    // a choice from a fallback.
    std::string pulse_failure;
    if (platform != "sim") {
        auto pulse = layers.pulse();
        if (pulse) return {*pulse, std::nullopt};
        pulse_failure = "PulseAudio did not answer (" + pulse.error() + ")";
    }
    auto simulated = layers.simulated();
    if (simulated) {
        if (pulse_failure.empty()) return {*simulated, std::nullopt};
        return {*simulated, pulse_failure + "; using the simulated machine"};
    }
    // With PulseAudio failing on "x" and the script on "y", the note begins "PulseAudio did not
    // answer (x) and y".
    const std::string why = pulse_failure.empty() ? simulated.error() : pulse_failure + " and " + simulated.error();
    return {layers.empty(), why + "; using an empty simulated machine"};
}

AudioLayers audio_layers() {
    AudioLayers l;
    l.pulse = [] { return audio::linux_audio::connect_pulse(); };
    l.simulated = []() -> Result<std::shared_ptr<audio::Backend>> {
        auto b = audio::sim::backend_from_environment();
        if (!b) return fail(b.error());
        return std::shared_ptr<audio::Backend>(*b);
    };
    l.empty = [] { return std::shared_ptr<audio::Backend>(audio::sim::SimBackend::create(audio::sim::Machine{}, system_clock())); };
    return l;
}

}  // namespace mivo::app
