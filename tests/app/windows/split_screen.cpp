/*
 * Divides the X root window into one RandR monitor for each area given, then asks the server for
 * its list and compares the counts. The flag ok runs through the steps, so a failure after the
 * display is open still reaches the two releases at the end.
 */
#include "tests/app/windows/split_screen.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace mivo::app::windows {

bool split_screen(const std::vector<MonitorArea>& monitors) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    int events = 0, errors = 0, major = 0, minor = 0;
    bool ok = XRRQueryExtension(d, &events, &errors) && XRRQueryVersion(d, &major, &minor) &&
              (major > 1 || (major == 1 && minor >= 5));
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* resources = ok ? XRRGetScreenResources(d, root) : nullptr;
    ok = ok && resources && resources->noutput > 0;
    for (std::size_t i = 0; ok && i < monitors.size(); ++i) {
        const MonitorArea& m = monitors[i];
        XRRMonitorInfo* info = XRRAllocateMonitor(d, i == 0 ? 1 : 0);
        info->name = XInternAtom(d, m.name.c_str(), False);
        info->primary = i == 0;
        info->automatic = False;
        info->x = m.x;
        info->y = m.y;
        info->width = int(m.width);
        info->height = int(m.height);
        // Multiplied before dividing, since 254 / 960 alone is 0 in integers: 1920 pixels give 508
        // millimetres.
        info->mwidth = int(m.width * 254 / 960);  // 96 dots an inch
        info->mheight = int(m.height * 254 / 960);
        if (i == 0) info->outputs[0] = resources->outputs[0];
        XRRSetMonitor(d, root, info);
        XRRFreeMonitors(info);
    }
    if (ok) {
        // Xlib buffers requests, so this sends them and waits until the server has handled them
        // before the count.
        XSync(d, False);
        int n = 0;
        XRRMonitorInfo* listed = XRRGetMonitors(d, root, False, &n);
        ok = listed && n == int(monitors.size());
        if (listed) XRRFreeMonitors(listed);
    }
    if (resources) XRRFreeScreenResources(resources);
    XCloseDisplay(d);
    return ok;
}

}  // namespace mivo::app::windows
