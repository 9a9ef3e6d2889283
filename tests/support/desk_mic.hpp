// A simulated machine with one microphone, "Desk Mic" ("mic-1"), its default input: 48 kHz, mono,
// silent unless the caller gives it a signal.
#pragma once
#include <utility>

#include "platform/audio/sim/sim_machine.hpp"

namespace mivo::test_support {

inline audio::sim::Machine desk_mic_machine() {
    audio::sim::Machine m;
    audio::sim::Device mic;
    mic.id = "mic-1";
    mic.name = "Desk Mic";
    mic.rate = 48000;
    mic.channels = 1;
    m.inputs.push_back(std::move(mic));
    m.default_input = "mic-1";
    return m;
}

}  // namespace mivo::test_support
