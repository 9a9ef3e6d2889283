// Where a window that comes back on the screen goes: inside the work area of a monitor that exists
// now. Worked out in logical pixels; the place is the top-left corner of the window with its frame
// (where the window manager puts it), the size is the inner size.
#pragma once
#include <cstddef>
#include <optional>
#include <span>

#include "platform/shell/types.hpp"

namespace mivo::app::windows {

// A monitor's work area in logical pixels, with the monitor's scale factor and the whole monitor
// (the work area and the panels that the work area leaves out).
struct WorkArea {
    double x = 0, y = 0, width = 0, height = 0;
    double scale = 1;
    double screen_x = 0, screen_y = 0, screen_width = 0, screen_height = 0;
};
WorkArea logical_work_area(const shell::Monitor& monitor);

struct WindowBounds {
    std::optional<shell::LogicalPosition> position;  // none: the window manager places it
    shell::LogicalSize size;
};

// The area the window overlaps most; where it overlaps none (or has no place), the one at `fallback`.
std::size_t area_for(const WindowBounds& place, std::span<const WorkArea> areas, std::size_t fallback);

// Brings `wanted` inside the chosen area: first the size, down to `min` (never below it), so that
// the window with its frame (`frame`, physical pixels) fits; then the place, so that all of it lies
// inside. A window that even at its minimum is too big for the work area lies on its monitor as far
// as the monitor holds it: never past the monitor's bottom or right edge, its title bar as far into
// the work area as that allows (partly over a top panel, never above the monitor); where the monitor
// itself is too small, its title bar and left edge stay at the work area's top-left corner. Such a
// window is given a place even where none was wanted, since the window manager would put it at the
// work area's top, its bottom below the screen. Sizes and places come out in whole logical pixels.
// Without areas the place is left as it is.
WindowBounds fit_to_work_area(const WindowBounds& wanted, shell::LogicalSize min, const shell::FrameExtents& frame,
                             std::span<const WorkArea> areas, std::size_t fallback);

}  // namespace mivo::app::windows
