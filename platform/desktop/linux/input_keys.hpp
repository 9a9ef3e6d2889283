// The paste keys through the input layer, the one place that injects keys (XTest on X11): the held
// modifiers come from its physical key state, the strokes go out through its key injection, so that
// its own hooks know them as made by a program.
#pragma once
#include <memory>

#include "platform/desktop/desktop.hpp"
#include "platform/input/input.hpp"

namespace mivo::desktop {

std::shared_ptr<KeySender> make_input_key_sender(std::shared_ptr<input::InputLayer> layer);

}  // namespace mivo::desktop
