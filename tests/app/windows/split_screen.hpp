// One X screen divided into monitors as `xrandr --setmonitor` divides it: the first monitor keeps the
// screen's output, the others have none (`… none`), as a wide screen split in two is. Apart from the
// cases because Xlib's macros clash with their names.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mivo::app::windows {

struct MonitorArea {
    std::string name;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

// On the display named by DISPLAY; false when the server lets it not be done (no RandR 1.5).
bool split_screen(const std::vector<MonitorArea>& monitors);

}  // namespace mivo::app::windows
