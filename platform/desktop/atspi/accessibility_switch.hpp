// The desktop's accessibility switch on Linux: the `org.a11y.Status` properties of the session
// bus's `org.a11y.Bus` (at-spi-bus-launcher), read and set over the session bus. The launcher keeps
// `IsEnabled` in the desktop's settings (GSettings `org.gnome.desktop.interface
// toolkit-accessibility`), so a change outlives the session unless it is set back.
#pragma once
#include <memory>

#include "platform/desktop/desktop.hpp"

namespace mivo::desktop {

std::shared_ptr<AccessibilitySwitch> make_linux_accessibility_switch();

}  // namespace mivo::desktop
