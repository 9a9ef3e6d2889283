#include "app/windows/window_fit.hpp"

#include <algorithm>
#include <cmath>

namespace mivo::app::windows {

WorkArea logical_work_area(const shell::Monitor& m) {
    const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
    return {m.work_position.x / s, m.work_position.y / s, m.work_size.width / s, m.work_size.height / s, s,
            m.position.x / s, m.position.y / s, m.size.width / s, m.size.height / s};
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

// One axis of a work area and of the monitor it lies on.
struct Axis {
    double area_start, area_length;
    double screen_start, screen_length;
};

// The inner length: no more than the room the work area leaves beside the frame, no less than the minimum.
double fitted_length(const Axis& a, double frame_before, double frame_after, double min, double length) {
    const double room = std::floor(a.area_length - frame_before - frame_after + kEps);
    return std::max(std::min(std::floor(length + kEps), room), std::ceil(min - kEps));
}

// Where the window's start (its frame's top or left edge) goes on this axis, for the window of
// `outer` length with its frame. Inside the work area where it fits there. Where it does not, all of
// it on the monitor if the monitor holds it, covering the work area, and on the title bar's axis as
// far into the work area as that allows: a top panel may cover part of the title bar, but nothing
// goes below the screen. A window bigger than the monitor keeps its start at the work area's start.
double fitted_start(const Axis& a, double outer, double wanted, bool title_axis) {
    const double first = std::ceil(a.area_start - kEps);
    const double last = std::floor(a.area_start + a.area_length - outer + kEps);
    if (first <= last) return std::max(first, std::min(std::round(wanted), last));
    const double screen_first = std::ceil(a.screen_start - kEps);
    const double screen_last = std::floor(a.screen_start + a.screen_length - outer + kEps);
    if (a.screen_length <= 0 || screen_first > screen_last) return first;
    const double low = std::max(screen_first, std::ceil(a.area_start + a.area_length - outer - kEps));
    const double high = std::min(first, screen_last);
    if (title_axis) return high;
    return std::min(std::max(std::round(wanted), low), high);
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

WindowBounds fit_to_work_area(const WindowBounds& wanted, shell::LogicalSize min, const shell::FrameExtents& frame,
                              std::span<const WorkArea> areas, std::size_t fallback) {
    if (areas.empty()) return wanted;
    const WorkArea& a = areas[area_for(wanted, areas, fallback)];
    const Frame f = logical_frame(frame, a.scale > 0 ? a.scale : 1.0);
    const Axis across{a.x, a.width, a.screen_x, a.screen_width};
    const Axis down{a.y, a.height, a.screen_y, a.screen_height};
    WindowBounds out = wanted;
    out.size.width = fitted_length(across, f.left, f.right, min.width, wanted.size.width);
    out.size.height = fitted_length(down, f.top, f.bottom, min.height, wanted.size.height);
    const double outer_width = out.size.width + f.left + f.right;
    const double outer_height = out.size.height + f.top + f.bottom;
    const bool too_big = outer_width > a.width + kEps || outer_height > a.height + kEps;
    if (!wanted.position && !too_big) return out;  // the window manager places it
    // Unplaced but too big: from the middle of the work area, as a window manager would start.
    const shell::LogicalPosition at = wanted.position.value_or(
        shell::LogicalPosition{a.x + (a.width - outer_width) / 2, a.y + (a.height - outer_height) / 2});
    out.position = shell::LogicalPosition{fitted_start(across, outer_width, at.x, false),
                                          fitted_start(down, outer_height, at.y, true)};
    return out;
}

}  // namespace mivo::app::windows
