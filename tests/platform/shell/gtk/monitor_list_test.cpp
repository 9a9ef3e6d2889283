// The monitors the GTK shell reports: GDK's, and those the X server lists that GDK left out (the ones
// that divide one output among them).
#include "platform/shell/gtk/monitor_list.hpp"

#include <gtest/gtest.h>

namespace mivo::shell {
namespace {

// `top` is the height taken by a panel at the upper edge: the work area starts that much lower and
// loses as much height, so its bottom edge stays put. It must not exceed `h`, as the unsigned
// subtraction would wrap.
Monitor from_gdk(std::string name, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t top = 0) {
    Monitor m;
    m.name = std::move(name);
    m.position = {x, y};
    m.size = {w, h};
    m.work_position = {x, y + std::int32_t(top)};
    m.work_size = {w, h - top};
    m.scale_factor = 1.0;
    return m;
}

// Joins the fields into one string, so a single comparison covers order, geometry, work area and
// scale. std::to_string writes a double with six decimals, hence 1.000000 in the expected texts.
std::string described(const std::vector<Monitor>& list) {
    std::string out;
    for (const auto& m : list)
        out += m.name + " " + std::to_string(m.size.width) + "x" + std::to_string(m.size.height) + "+" +
               std::to_string(m.position.x) + "+" + std::to_string(m.position.y) + " work " +
               std::to_string(m.work_size.width) + "x" + std::to_string(m.work_size.height) + "+" +
               std::to_string(m.work_position.x) + "+" + std::to_string(m.work_position.y) + " at " +
               std::to_string(m.scale_factor) + "; ";
    return out;
}

// An added monitor's work area is its rectangle cut to the desktop's: RIGHT covers y 0 to 800 and
// the desktop's work area begins at 27, which leaves 1280x773+1920+27. Where the two do not meet,
// as with the one at x 5000, the whole monitor counts. The scale passed in goes to added monitors;
// GDK's keep their own.
TEST(MonitorList, TheServersMonitorsThatGdkLeftOutComeAfterGdksOwn) {
    // The last field marks the primary. GDK's "screen" has LEFT's rectangle under another name, so
    // a match by name would list that monitor twice.
    const x11::ServerMonitor left{"LEFT", {0, 0, 1920, 1080}, true};
    const x11::ServerMonitor right{"RIGHT", {1920, 0, 1280, 800}, false};
    struct Row {
        const char* name;
        std::vector<Monitor> gdk;
        std::vector<x11::ServerMonitor> server;
        std::optional<x11::Rect> desktop_work;
        double scale;
        std::string want;
    } rows[] = {
        {"one output split in two: GDK has the half with the output, the other half comes after it",
         {from_gdk("screen", 0, 0, 1920, 1080)}, {left, right}, x11::Rect{0, 0, 3200, 1080}, 1.0,
         "screen 1920x1080+0+0 work 1920x1080+0+0 at 1.000000; RIGHT 1280x800+1920+0 work 1280x800+1920+0 at 1.000000; "},
        {"a panel along the whole top: the added half lies below it too, at the display's scale",
         {from_gdk("screen", 0, 0, 1920, 1080, 27)}, {left, right}, x11::Rect{0, 27, 3200, 1053}, 1.5,
         "screen 1920x1080+0+0 work 1920x1053+0+27 at 1.000000; RIGHT 1280x800+1920+0 work 1280x773+1920+27 at 1.500000; "},
        {"every monitor known to GDK: the list is GDK's",
         {from_gdk("A", 0, 0, 1920, 1080), from_gdk("B", 1920, 0, 1280, 800)}, {left, right}, std::nullopt, 1.0,
         "A 1920x1080+0+0 work 1920x1080+0+0 at 1.000000; B 1280x800+1920+0 work 1280x800+1920+0 at 1.000000; "},
        {"a server that lists none (an older RandR): GDK's", {from_gdk("screen", 0, 0, 1920, 1080)}, {}, std::nullopt,
         1.0, "screen 1920x1080+0+0 work 1920x1080+0+0 at 1.000000; "},
        {"nothing from GDK: the server's, its primary first", {}, {right, left}, x11::Rect{5000, 0, 10, 10}, 1.0,
         "LEFT 1920x1080+0+0 work 1920x1080+0+0 at 1.000000; RIGHT 1280x800+1920+0 work 1280x800+1920+0 at 1.000000; "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(described(with_server_monitors(r.gdk, r.server, r.desktop_work, r.scale)), r.want);
    }
}

}  // namespace
}  // namespace mivo::shell
