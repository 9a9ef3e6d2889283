// Chooses the input layer at start-up: MIVO_PLATFORM=sim (MIVO_SIM scripts its keys and buttons) or
// linux (X11). Without MIVO_PLATFORM, linux when an X display answers, else sim with one line on
// standard error saying so.
#pragma once
#include <memory>

#include "platform/input/input.hpp"

namespace mivo::input {

std::shared_ptr<InputLayer> choose_layer_from_environment();

}  // namespace mivo::input
