#include "platform/shell/gtk/x11_probe.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace mivo::shell::x11 {

bool display_answers() {
    ::Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

bool is_x11(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    return display && GDK_IS_X11_DISPLAY(display);
#else
    (void)display;
    return false;
#endif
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

std::uint32_t window_id(GdkWindow* gw) {
#ifdef GDK_WINDOWING_X11
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return 0;
    return std::uint32_t(GDK_WINDOW_XID(gw));
#else
    (void)gw;
    return 0;
#endif
}

std::optional<std::pair<std::int32_t, std::int32_t>> PointerReader::root_position() {
    std::lock_guard lk(lock_);
    if (!tried_) {
        tried_ = true;
        int screen = 0;
        xcb_connection_t* c = xcb_connect(display_.c_str(), &screen);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return std::nullopt;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) {
            xcb_disconnect(c);
            return std::nullopt;
        }
        connection_ = c;
        root_ = it.data->root;
    }
    if (!connection_) return std::nullopt;
    xcb_query_pointer_reply_t* reply =
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
    if (!reply) return std::nullopt;
    std::pair<std::int32_t, std::int32_t> at{reply->root_x, reply->root_y};
    std::free(reply);
    return at;
}

void PointerReader::close() {
    std::lock_guard lk(lock_);
    tried_ = true;
    if (connection_) xcb_disconnect(connection_);
    connection_ = nullptr;
}

}  // namespace mivo::shell::x11
