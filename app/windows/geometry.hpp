// Where the pill and the call card go. Geometry is worked out in logical pixels (physical pixels
// divided by the monitor's scale factor) and turned into physical pixels only when a window is moved
// or resized: to the nearest integer with halves away from zero, positions held to the signed 32-bit
// range and sizes to the unsigned one.
#pragma once
#include <optional>

#include "platform/shell/app.hpp"
#include "platform/shell/types.hpp"

namespace mivo::app::windows {

// The pill: built at its smallest, clamped by pill_size, 14 logical pixels above the work area's bottom.
inline constexpr double kPillStartWidth = 44;
inline constexpr double kPillStartHeight = 8;
inline constexpr double kPillMinWidth = 44;
inline constexpr double kPillMaxWidth = 480;
inline constexpr double kPillMinHeight = 8;
inline constexpr double kPillMaxHeight = 560;
inline constexpr double kPillBottomGap = 14;

// The call card: 404 wide, its height fitted between 48 and 640.
inline constexpr double kCardWidth = 404;
inline constexpr double kCardStartHeight = 160;
inline constexpr double kCardMinHeight = 48;
inline constexpr double kCardMaxHeight = 640;

// A helper window: 440 wide, 60 to 320 high.
inline constexpr double kHelperWidth = 440;
inline constexpr double kHelperMinHeight = 60;
inline constexpr double kHelperMaxHeight = 320;

// A top-left corner in logical pixels with the scale factor of the monitor it was worked out for.
struct Placement {
    double x = 0;
    double y = 0;
    double scale = 1;
};

// The monitor under the cursor; else the primary monitor; else none.
std::optional<shell::Monitor> placement_monitor(const shell::App& app);

// The pill of `width` x `height` logical pixels centred at the bottom of the monitor's work area,
// its top kept inside the work area.
Placement pill_place_on(const shell::Monitor& monitor, double width, double height);
std::optional<Placement> pill_position(const shell::App& app, double width, double height);
// The size pill_size asks for, clamped to 44..480 x 8..560.
shell::LogicalSize clamp_pill_size(double width, double height);
// That size made no bigger than the monitor's work area holds with the gap below it (in whole
// logical pixels), so that the pill lies inside the work area at every scale.
shell::LogicalSize pill_size_within(const shell::Monitor& monitor, shell::LogicalSize size);

// The card's top-left corner: its right edge on the work area's right edge, its top on the work area's top.
Placement card_place_on(const shell::Monitor& monitor);
std::optional<Placement> card_position(const shell::App& app);
double clamp_card_height(double height);
double clamp_helper_height(double height);

// Logical to physical pixels for a move and a resize.
shell::PhysicalPosition physical_position(double x, double y, double scale);
shell::PhysicalSize physical_size(double width, double height, double scale);

}  // namespace mivo::app::windows
