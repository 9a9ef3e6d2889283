#include "app/windows/window_fit.hpp"

#include <algorithm>
#include <cmath>

namespace mivo::app::windows {

WorkArea logical_work_area(const shell::Monitor& m) {
    const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
    return {m.work_position.x / s, m.work_position.y / s, m.work_size.width / s, m.work_size.height / s, s};
}

namespace {

struct Frame {
    double left, right, top, bottom;
};

Frame logical_frame(const shell::FrameExtents& f, double scale) {
    return {f.left / scale, f.right / scale, f.top / scale, f.bottom / scale};
}

double overlap(double a0, double a1, double b0, double b1) { return std::max(0.0, std::min(a1, b1) - std::max(a0, b0)); }

// One axis: the size first (no more than the room, no less than the minimum), then the place, which
// keeps the window's start in view where the window is bigger than the room.
void fit_axis(double area_start, double area_length, double frame_before, double frame_after, double min,
              double& start, double& length, bool placed) {
    const double room = std::floor(area_length - frame_before - frame_after + 1e-9);
    length = std::max(std::min(std::floor(length + 1e-9), room), std::ceil(min - 1e-9));
    if (!placed) return;
    const double first = std::ceil(area_start - 1e-9);
    const double last = std::floor(area_start + area_length - (length + frame_before + frame_after) + 1e-9);
    start = std::max(first, std::min(std::round(start), last));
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
    WindowBounds out = wanted;
    shell::LogicalPosition at = wanted.position.value_or(shell::LogicalPosition{});
    fit_axis(a.x, a.width, f.left, f.right, min.width, at.x, out.size.width, wanted.position.has_value());
    fit_axis(a.y, a.height, f.top, f.bottom, min.height, at.y, out.size.height, wanted.position.has_value());
    if (wanted.position) out.position = at;
    return out;
}

}  // namespace mivo::app::windows
