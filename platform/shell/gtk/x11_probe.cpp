#include "platform/shell/gtk/x11_probe.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <X11/Xlib.h>

namespace mivo::shell::x11 {

bool display_answers() {
    ::Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

bool server_geometry(GdkWindow* gw, Geometry& out) {
#ifdef GDK_WINDOWING_X11
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return false;
    gdk_display_sync(gdk_window_get_display(gw));
    ::Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
    ::Window xid = GDK_WINDOW_XID(gw), root = 0, child = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(dpy, xid, &root, &x, &y, &width, &height, &border, &depth)) return false;
    int rx = 0, ry = 0;
    XTranslateCoordinates(dpy, xid, root, 0, 0, &rx, &ry, &child);
    out = {rx, ry, width, height, depth};
    return true;
#else
    (void)gw;
    (void)out;
    return false;
#endif
}

}  // namespace mivo::shell::x11
