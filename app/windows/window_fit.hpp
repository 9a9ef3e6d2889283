// Where a window that comes back on the screen goes: inside the work area of a monitor that exists
// now. Worked out in logical pixels; the place is the top-left corner of the window with its frame
// (where the window manager puts it), the size is the inner size.
#pragma once
#include <cstddef>
#include <optional>
#include <span>

#include "platform/shell/types.hpp"

namespace mivo::app::windows {

// A monitor's work area (the monitor less the panels that the window manager keeps out of it) in
// logical pixels, with the monitor's scale factor.
struct WorkArea {
    double x = 0, y = 0, width = 0, height = 0;
    double scale = 1;
};
WorkArea logical_work_area(const shell::Monitor& monitor);

struct WindowBounds {
    std::optional<shell::LogicalPosition> position;  // none: the window manager places it
    shell::LogicalSize size;
};

// A window brought inside a work area, with its minimum as that work area lets it stand.
struct FittedBounds {
    std::optional<shell::LogicalPosition> position;  // none: the window manager places it
    shell::LogicalSize size;
    shell::LogicalSize min;  // the window's minimum, or less where the work area is smaller
};

// The area the window overlaps most; where it overlaps none (or has no place), the one at `fallback`.
std::size_t area_for(const WindowBounds& place, std::span<const WorkArea> areas, std::size_t fallback);

// Brings `wanted` inside the chosen area: first the size, down to `min`, so that the window with its
// frame (`frame`, physical pixels) fits; then the place, so that all of it lies inside. Where the
// work area is smaller than the minimum with the frame, the minimum yields to it: the window takes
// the whole room of the work area on that axis, and `min` says how small it was let be, so that the
// window manager can be told. The whole frame, title bar included, lies inside the work area at
// every scale, in whole logical pixels. Without a wanted place the window manager places it. Without
// areas everything is left as it is.
FittedBounds fit_to_work_area(const WindowBounds& wanted, shell::LogicalSize min, const shell::FrameExtents& frame,
                              std::span<const WorkArea> areas, std::size_t fallback);

}  // namespace mivo::app::windows
