#include "app/windows/window_fit.hpp"

#include <algorithm>
#include <cmath>

namespace mivo::app::windows {

WorkArea logical_work_area(const shell::Monitor& m) {
    const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
    return {m.work_position.x / s, m.work_position.y / s, m.work_size.width / s, m.work_size.height / s, s};
}

namespace {

constexpr double kEps = 1e-9;

struct Frame {
    double left, right, top, bottom;
};

Frame logical_frame(const shell::FrameExtents& f, double scale) {
    return {f.left / scale, f.right / scale, f.top / scale, f.bottom / scale};
}

double overlap(double a0, double a1, double b0, double b1) { return std::max(0.0, std::min(a1, b1) - std::max(a0, b0)); }

// One axis of a work area, with the whole logical pixels that lie inside it.
struct Axis {
    double start, length;
    double first() const { return std::ceil(start - kEps); }
    double end() const { return std::floor(start + length + kEps); }
};

// The inner length: no more than the room the work area leaves beside the frame, no less than the
// minimum unless the room is smaller (then the room itself).
struct Length {
    double value, least;
};
Length fitted_length(const Axis& a, double frame_before, double frame_after, double min, double length) {
    const double room = std::max(1.0, std::floor(a.end() - a.first() - frame_before - frame_after + kEps));
    const double least = std::min(std::max(1.0, std::ceil(min - kEps)), room);
    return {std::clamp(std::floor(length + kEps), least, room), least};
}

// Where the window's start (its frame's top or left edge) goes on this axis, for the window of
// `outer` length with its frame: as near `wanted` as the work area allows, all of it inside.
double fitted_start(const Axis& a, double outer, double wanted) {
    const double first = a.first();
    const double last = std::floor(a.end() - outer + kEps);
    if (first > last) return first;  // not even one pixel of room: its start at the area's
    return std::clamp(std::round(wanted), first, last);
}

}  // namespace

std::size_t area_for(const WindowBounds& place, std::span<const WorkArea> areas, std::size_t fallback) {
    std::size_t best = fallback < areas.size() ? fallback : 0;
    if (!place.position) return best;
    double most = 0;
    for (std::size_t i = 0; i < areas.size(); ++i) {
        const auto& a = areas[i];
        const double x = place.position->x, y = place.position->y;
        const double shared = overlap(x, x + place.size.width, a.x, a.x + a.width) *
                              overlap(y, y + place.size.height, a.y, a.y + a.height);
        if (shared > most) {
            most = shared;
            best = i;
        }
    }
    return best;
}

FittedBounds fit_to_work_area(const WindowBounds& wanted, shell::LogicalSize min, const shell::FrameExtents& frame,
                              std::span<const WorkArea> areas, std::size_t fallback) {
    if (areas.empty()) return {wanted.position, wanted.size, min};
    const WorkArea& a = areas[area_for(wanted, areas, fallback)];
    const Frame f = logical_frame(frame, a.scale > 0 ? a.scale : 1.0);
    const Axis across{a.x, a.width};
    const Axis down{a.y, a.height};
    const Length width = fitted_length(across, f.left, f.right, min.width, wanted.size.width);
    const Length height = fitted_length(down, f.top, f.bottom, min.height, wanted.size.height);
    FittedBounds out{std::nullopt, {width.value, height.value}, {width.least, height.least}};
    if (!wanted.position) return out;  // the window manager places it, inside the work area
    out.position = shell::LogicalPosition{fitted_start(across, width.value + f.left + f.right, wanted.position->x),
                                          fitted_start(down, height.value + f.top + f.bottom, wanted.position->y)};
    return out;
}

}  // namespace mivo::app::windows
