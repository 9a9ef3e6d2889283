// The desktop on Linux with an X display: the window in front from the window manager's
// `_NET_ACTIVE_WINDOW`, its process from `_NET_WM_PID` and /proc, the X input focus, and the
// focused element with its text, caret and surrounding tree through the accessibility bus
// (AT-SPI), where the application offers it.
//
// X11 knows no elevated processes and no system caret: no process counts as elevated and no
// window shows a caret, so every target goes through the accessibility bus. Without a bus every
// accessibility question answers "no" (the callers' failure roads). A window answers when its
// client sends back the window manager's ping (_NET_WM_PING) within the time limit; a window
// whose client does not take part in the ping answers while it exists.
#pragma once
#include <memory>

#include "core/runtime/result.hpp"
#include "platform/desktop/desktop.hpp"

namespace mivo::desktop {

// The desktop of the display named by DISPLAY, or why there is none ("no X display: ...").
Result<std::shared_ptr<Desktop>> make_linux_desktop();

}  // namespace mivo::desktop
