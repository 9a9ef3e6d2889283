// Which input layer runs, chosen once at the program's start: X11 where MIVO_PLATFORM=linux asks
// for it or, unset, where an X display answers; the simulated keys and buttons of MIVO_SIM when
// MIVO_PLATFORM=sim asks for them, and when no X display answers. A choice that falls back comes with
// one line for the log that says why and what runs instead.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/input/input.hpp"

namespace mivo::app {

struct InputChoice {
    std::shared_ptr<input::InputLayer> layer;
    std::optional<std::string> note;  // one line for the log when the choice fell back
};

// How each layer is made (the program's own in input_layers(); tests hand in their own).
struct InputLayers {
    std::function<bool()> x11_answers;                          // whether $DISPLAY's X server answers
    std::function<std::shared_ptr<input::InputLayer>()> x11;        // the X display's keys (XInput 2, XTest)
    std::function<std::shared_ptr<input::InputLayer>()> simulated;  // the keys MIVO_SIM scripts
};

// `platform`: MIVO_PLATFORM's value (none: unset). "linux" takes X11 without asking whether it
// answers (its hooks then say why they cannot be had).
InputChoice choose_input(std::optional<std::string_view> platform, const InputLayers& layers);

// X11 and the MIVO_SIM keys on the system clock.
InputLayers input_layers();

}  // namespace mivo::app
