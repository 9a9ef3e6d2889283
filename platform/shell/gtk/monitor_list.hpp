// The monitors the GTK shell reports: GDK's, and beside them the ones the X server lists that GDK
// leaves out. GDK takes a monitor only with an output of its own, so the monitors that divide one
// output among them (a wide screen split in two with `xrandr --setmonitor … none`) would be missing,
// and a window saved on one of them would come back on another.
#pragma once
#include <optional>
#include <span>
#include <vector>

#include "platform/shell/gtk/x11_probe.hpp"
#include "platform/shell/types.hpp"

namespace mivo::shell {

// `gdk` (the primary first) with each of `server` whose area no monitor of `gdk` has, after them (a
// primary one first when `gdk` is empty). Such a monitor's work area is its area within the
// desktop's work area (`desktop_work`, when they overlap), and its scale `scale_factor`, the
// display's; its name is the server's.
std::vector<Monitor> with_server_monitors(std::vector<Monitor> gdk, std::span<const x11::ServerMonitor> server,
                                          const std::optional<x11::Rect>& desktop_work, double scale_factor);

}  // namespace mivo::shell
