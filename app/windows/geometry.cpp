/*
 * Computes where the pill and the call card sit and how large they may be. A monitor is chosen
 * first, its physical work area is divided by its scale, and the place is worked out from that;
 * the last two functions turn the outcome back into physical pixels. Nothing here keeps state or
 * moves a window.
 */
#include "app/windows/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/runtime/saturate.hpp"

namespace mivo::app::windows {
namespace {

// The result is used as a divisor, so zero or a negative factor is replaced by 1.
double scale_of(const shell::Monitor& m) { return m.scale_factor > 0 ? m.scale_factor : 1.0; }

double clamp(double v, double lo, double hi) {
    if (v != v) return lo;  // a NaN asks for nothing: the smallest size
    return std::min(hi, std::max(lo, v));
}

}  // namespace

std::optional<shell::Monitor> placement_monitor(const shell::App& app) {
    // A cursor that lies on no known monitor falls through to the primary one, just like an
    // unknown cursor.
    if (auto cursor = app.cursor_position())
        if (auto m = app.monitor_from_point(*cursor)) return m;
    return app.primary_monitor();
}

Placement pill_place_on(const shell::Monitor& m, double width, double height) {
    double s = scale_of(m);
    Placement p;
    p.scale = s;
    // On a 1920 x 1080 work area at 0,0 with scale 1, a 44 x 8 pill gets x = 938 and y = 1080 - 8
    // - 14 = 1058.
    p.x = m.work_position.x / s + (m.work_size.width / s - width) * 0.5;
    const double top = m.work_position.y / s;
    p.y = std::max(top, top + m.work_size.height / s - height - kPillBottomGap);
    return p;
}

shell::LogicalSize pill_size_within(const shell::Monitor& m, shell::LogicalSize size) {
    const double s = scale_of(m);
    // The 1e-9 keeps a division that lands just under a whole number from losing a pixel to floor:
    // 1365.9999999999 counts as 1366.
    const double room_w = std::floor(m.work_size.width / s + 1e-9);
    const double room_h = std::floor(m.work_size.height / s - kPillBottomGap + 1e-9);
    // A work area smaller than the pill's smallest size leaves the smallest size.
    return {std::max(kPillMinWidth, std::min(size.width, room_w)), std::max(kPillMinHeight, std::min(size.height, room_h))};
}

std::optional<Placement> pill_position(const shell::App& app, double width, double height) {
    auto m = placement_monitor(app);
    if (!m) return std::nullopt;
    return pill_place_on(*m, width, height);
}

shell::LogicalSize clamp_pill_size(double width, double height) {
    return {clamp(width, kPillMinWidth, kPillMaxWidth), clamp(height, kPillMinHeight, kPillMaxHeight)};
}

Placement card_place_on(const shell::Monitor& m) {
    double s = scale_of(m);
    Placement p;
    p.scale = s;
    // A work area 1920 logical pixels wide starting at 0 gives x = 1516.
    p.x = m.work_position.x / s + m.work_size.width / s - kCardWidth;
    p.y = m.work_position.y / s;
    return p;
}

std::optional<Placement> card_position(const shell::App& app) {
    auto m = placement_monitor(app);
    if (!m) return std::nullopt;
    return card_place_on(*m);
}

double clamp_card_height(double height) { return clamp(height, kCardMinHeight, kCardMaxHeight); }
double clamp_helper_height(double height) { return clamp(height, kHelperMinHeight, kHelperMaxHeight); }

shell::PhysicalPosition physical_position(double x, double y, double scale) {
    // Positions are signed because a monitor left of or above the origin has negative coordinates.
    return {saturating_cast<std::int32_t>(std::round(x * scale)), saturating_cast<std::int32_t>(std::round(y * scale))};
}

shell::PhysicalSize physical_size(double width, double height, double scale) {
    return {saturating_cast<std::uint32_t>(std::round(width * scale)),
            saturating_cast<std::uint32_t>(std::round(height * scale))};
}

}  // namespace mivo::app::windows
