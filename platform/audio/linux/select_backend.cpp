/*
 * Picks the audio backend in falling order: PulseAudio unless MIVO_PLATFORM is exactly "sim", then
 * the simulated machine of the environment, then an empty one. Each step down after a failure is
 * logged.
 */
#include "platform/audio/linux/select_backend.hpp"

#include <cstdlib>
#include <string>

#include "platform/audio/linux/pulse_backend.hpp"
#include "platform/audio/sim/sim_backend.hpp"
#include "core/runtime/log.hpp"

namespace mivo::audio {

std::shared_ptr<Backend> choose_backend_from_environment() {
    const char* env = std::getenv("MIVO_PLATFORM");
    // getenv gives null for an unset variable, which std::string cannot take.
    const std::string platform = env ? env : "";
    if (platform != "sim") {
        auto pulse = linux_audio::connect_pulse();
        if (pulse) return *pulse;
        log_warning("audio", "PulseAudio did not answer (" + pulse.error() + "); using the simulated machine");
    }
    auto sim = sim::backend_from_environment();
    if (sim) return *sim;
    log_warning("audio", sim.error() + "; using an empty simulated machine");
    return sim::SimBackend::create(sim::Machine{}, system_clock());
}

}  // namespace mivo::audio
