// The input layer on X11: global key and button events from XInput2 raw events on the root window,
// the physical key state from XQueryKeymap (buttons from XIQueryPointer), the menu mask injected with
// XTest on a key code that has no symbol. X11 has no elevated windows: every foreground is ordinary.
//
// Under Wayland (XDG_SESSION_TYPE=wayland) a program sees only the keys of its own windows, so the
// hooks are refused; without a display they are refused too.
#pragma once
#include <memory>

#include "platform/input/input.hpp"

namespace mivo::input {

// The X11 layer of $DISPLAY. Opening never fails: a layer without a display refuses its hooks.
std::shared_ptr<InputLayer> open_x11_input();

// Whether $DISPLAY names an X server that answers (and offers XInput 2 and XTest).
bool x11_input_available();

}  // namespace mivo::input
