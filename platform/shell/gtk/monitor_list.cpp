/*
 * Extends GDK's list of monitors with those the X server lists at a rectangle not in it yet, each
 * with its work area cut from the desktop's.
 */
#include "platform/shell/gtk/monitor_list.hpp"

#include <algorithm>
#include <cstdint>

namespace mivo::shell {

namespace {

bool same_area(const Monitor& m, const x11::Rect& r) {
    return m.position.x == r.x && m.position.y == r.y && m.size.width == r.width && m.size.height == r.height;
}

// The part of `r` inside `work`; `r` itself where they do not overlap.
x11::Rect within(const x11::Rect& r, const std::optional<x11::Rect>& work) {
    if (!work) return r;
    const std::int64_t x0 = std::max<std::int64_t>(r.x, work->x), y0 = std::max<std::int64_t>(r.y, work->y);
    // Far edges are summed in 64 bits, so they cannot wrap. For an area 1920 wide at x 1920 and a
    // work area from 0 to 3000, x0 is 1920, x1 is 3000 and the width 1080.
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(r.x) + r.width, std::int64_t(work->x) + work->width);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(r.y) + r.height, std::int64_t(work->y) + work->height);
    if (x1 <= x0 || y1 <= y0) return r;
    return {std::int32_t(x0), std::int32_t(y0), std::uint32_t(x1 - x0), std::uint32_t(y1 - y0)};
}

}  // namespace

std::vector<Monitor> with_server_monitors(std::vector<Monitor> gdk, std::span<const x11::ServerMonitor> server,
                                          const std::optional<x11::Rect>& desktop_work, double scale_factor) {
    // Read before the loop, which fills the list: a server primary goes to the front only where
    // GDK gave no monitor.
    const bool none_from_gdk = gdk.empty();
    for (const auto& s : server) {
        // This also searches the monitors added in earlier rounds, so a rectangle listed twice
        // goes in once.
        if (std::any_of(gdk.begin(), gdk.end(), [&](const Monitor& m) { return same_area(m, s.area); })) continue;
        Monitor m;
        m.name = s.name.empty() ? "monitor " + std::to_string(gdk.size()) : s.name;
        m.position = {s.area.x, s.area.y};
        m.size = {s.area.width, s.area.height};
        const x11::Rect work = within(s.area, desktop_work);
        m.work_position = {work.x, work.y};
        m.work_size = {work.width, work.height};
        m.scale_factor = scale_factor > 0 ? scale_factor : 1.0;
        if (none_from_gdk && s.primary)
            gdk.insert(gdk.begin(), std::move(m));
        else
            gdk.push_back(std::move(m));
    }
    return gdk;
}

}  // namespace mivo::shell
