/*
 * Asks the X server for what the shell needs to know about windows, monitors, the work area, frame
 * sizes and the pointer, and keeps X errors on GDK's connection from ending the program. The
 * functions that take a GDK object use GDK's own Xlib connection and give an empty, false or zero
 * answer when it is not an X11 one. request_frame_extents and PointerReader open xcb connections
 * of their own instead, the first for one question, the second kept until close.
 */
#include "platform/shell/gtk/x11_probe.hpp"

// Before Xlib, whose macros (Status, Bool) would rename its names.
#include "core/runtime/log.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mivo::shell::x11 {

// A trial connection to the display that the DISPLAY variable names, closed again at once.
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
    // A round trip first, so that moves and resizes GDK has already sent are carried out before
    // the geometry is read.
    gdk_display_sync(gdk_window_get_display(gw));
    ::Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
    ::Window xid = GDK_WINDOW_XID(gw), root = 0, child = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(dpy, xid, &root, &x, &y, &width, &height, &border, &depth)) return false;
    int rx = 0, ry = 0;
    // XGetGeometry gives a place relative to the parent, which is often the window manager's
    // frame. Translating the window's own corner to the root gives the place on the screen: at
    // 5,30 inside a borderless frame at 100,100 it is 105,130.
    XTranslateCoordinates(dpy, xid, root, 0, 0, &rx, &ry, &child);
    out = {rx, ry, width, height, depth};
    return true;
#else
    (void)gw;
    (void)out;
    return false;
#endif
}

std::optional<Rect> desktop_work_area(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    ::Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    const ::Window root = DefaultRootWindow(dpy);
    // Reads a root window property of at most 1024 numbers; one that is missing or of another type
    // gives an empty list. Xlib may return data even when the format does not fit, so it is freed
    // on its own test.
    auto cardinals = [&](const char* name) {
        std::vector<long> out;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, root, XInternAtom(dpy, name, False), 0, 1024, False, XA_CARDINAL, &type, &format,
                               &count, &after, &data) == Success &&
            type == XA_CARDINAL && format == 32 && data)
            out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);  // 32-bit items as longs
        if (data) XFree(data);
        return out;
    };
    const auto desktop = cardinals("_NET_CURRENT_DESKTOP");
    const auto areas = cardinals("_NET_WORKAREA");
    const std::size_t d = desktop.empty() ? 0 : std::size_t(desktop[0]);
    // The list holds x, y, width and height for each desktop in turn. Desktop 2 has its four at
    // places 8 to 11, so at least 12 numbers are needed.
    if (areas.size() < (d + 1) * 4 || areas[d * 4 + 2] <= 0 || areas[d * 4 + 3] <= 0) return std::nullopt;
    return Rect{std::int32_t(areas[d * 4]), std::int32_t(areas[d * 4 + 1]), std::uint32_t(areas[d * 4 + 2]),
                std::uint32_t(areas[d * 4 + 3])};
#else
    (void)display;
    return std::nullopt;
#endif
}

std::vector<ServerMonitor> server_monitors(GdkDisplay* display) {
    std::vector<ServerMonitor> out;
#ifdef GDK_WINDOWING_X11
    if (!display || !GDK_IS_X11_DISPLAY(display)) return out;
    ::Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // Monitor objects came with RandR 1.5, so a server that offers 1.4 gives an empty list.
    if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
        major < 1 || (major == 1 && minor < 5))
        return out;
    int n = 0;
    XRRMonitorInfo* listed = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
    if (!listed) return out;
    for (int i = 0; i < n; ++i) {
        const XRRMonitorInfo& m = listed[i];
        if (m.width <= 0 || m.height <= 0) continue;
        ServerMonitor one;
        // The name is an atom, turned into text by a round trip; a monitor without one stays in
        // the list with an empty name.
        if (char* name = m.name ? XGetAtomName(dpy, m.name) : nullptr) {
            one.name = name;
            XFree(name);
        }
        one.area = {m.x, m.y, std::uint32_t(m.width), std::uint32_t(m.height)};
        one.primary = m.primary;
        out.push_back(std::move(one));
    }
    XRRFreeMonitors(listed);
#else
    (void)display;
#endif
    return out;
}

// An empty text with 12, 0 and 3 ends the line in "an error (request 12.0, error 3)".
std::string x_error_line(std::string_view text, unsigned major, unsigned minor, unsigned error_code) {
    return "the X server refused a request, and the program goes on: " + std::string(text.empty() ? "an error" : text) +
           " (request " + std::to_string(major) + "." + std::to_string(minor) + ", error " + std::to_string(error_code) + ")";
}

namespace {

std::atomic<::Display*> g_gdk_display{nullptr};
XErrorHandler g_handler_before = nullptr;  // written once, before the handler is in place

int on_x_error(::Display* d, XErrorEvent* e) {
    // The handler serves the whole process, so errors of other connections go on to the handler
    // that was there before. Those of GDK's display are logged and dropped, where Xlib's default
    // handler would exit.
    if (d != g_gdk_display.load()) return g_handler_before ? g_handler_before(d, e) : 0;
    char text[160] = {0};
    XGetErrorText(d, e->error_code, text, sizeof text - 1);
    log_warning("shell", x_error_line(text, e->request_code, e->minor_code, e->error_code));
    return 0;
}

}  // namespace

void keep_going_after_x_errors(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    // Stored on every call, while the handler is installed once: a later call with another display
    // moves the lenient treatment to that one.
    g_gdk_display.store(GDK_DISPLAY_XDISPLAY(display));
    static std::once_flag installed;
    std::call_once(installed, [] {
        XErrorHandler before = XSetErrorHandler(on_x_error);
        g_handler_before = before;
    });
#else
    (void)display;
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

namespace {

// Creates the atom when the server does not have it yet; a failed request gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

// The 32-bit values of a window's property, empty when it has none of that type.
std::vector<std::uint32_t> property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
    std::vector<std::uint32_t> out;
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, type, 0, 1024), nullptr);
    if (r && r->format == 32 && r->type == type) {
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
        // The length is in bytes, so 16 bytes are 4 values. Unlike Xlib, xcb leaves 32-bit items
        // packed as 32-bit values.
        out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
}

}  // namespace

// Learns the size of the window manager's frame before any real window is shown. The limit covers
// only the wait for the answer, not the round trips before it.
std::optional<Extents> request_frame_extents(const std::string& display, std::chrono::milliseconds limit) {
    int screen_number = 0;
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> c(xcb_connect(display.c_str(), &screen_number),
                                                                     xcb_disconnect);
    if (xcb_connection_has_error(c.get())) return std::nullopt;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return std::nullopt;
    const xcb_screen_t* screen = it.data;
    // A window manager runs (its check window names itself) and says it answers the question.
    const xcb_atom_t check = atom(c.get(), "_NET_SUPPORTING_WM_CHECK");
    const auto wm = property(c.get(), screen->root, check, XCB_ATOM_WINDOW);
    // A window manager that died can leave its property on the root window. Reading the same
    // property from the window it names then fails or differs, and the question is not asked.
    if (wm.size() != 1 || property(c.get(), wm[0], check, XCB_ATOM_WINDOW) != wm) return std::nullopt;
    const xcb_atom_t request = atom(c.get(), "_NET_REQUEST_FRAME_EXTENTS");
    const xcb_atom_t extents = atom(c.get(), "_NET_FRAME_EXTENTS");
    const auto supported = property(c.get(), screen->root, atom(c.get(), "_NET_SUPPORTED"), XCB_ATOM_ATOM);
    // Without this test, a window manager that does not know the request would cost the whole
    // limit.
    if (std::find(supported.begin(), supported.end(), request) == supported.end()) return std::nullopt;

    // An unmapped window that the window manager is asked about; it answers with a property on it.
    const xcb_window_t w = xcb_generate_id(c.get());
    // Chosen when the window is created, before the question goes out, so the answer's property
    // change cannot be missed.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_EVENT_MASK, &events);
    xcb_client_message_event_t ask{};
    ask.response_type = XCB_CLIENT_MESSAGE;
    ask.format = 32;
    ask.window = w;
    ask.type = request;
    xcb_send_event(c.get(), 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ask));
    xcb_flush(c.get());
    const auto until = std::chrono::steady_clock::now() + limit;
    bool answered = false;
    while (!answered && !xcb_connection_has_error(c.get())) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c.get())) {
            if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                answered = answered || (p->window == w && p->atom == extents);
            }
            std::free(e);
        }
        if (answered) break;
        // Worked out anew on each round, so unrelated events do not stretch the limit: with 200
        // ms, an event after 150 leaves 50. Less than a whole millisecond counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{xcb_get_file_descriptor(c.get()), POLLIN, 0};
        (void)::poll(&p, 1, int(left.count()));
    }
    std::optional<Extents> out;
    if (answered) {
        const auto v = property(c.get(), w, extents, XCB_ATOM_CARDINAL);
        // Taken in the order of the property: left, right, top, bottom.
        if (v.size() == 4) out = Extents{v[0], v[1], v[2], v[3]};
    }
    xcb_destroy_window(c.get(), w);
    xcb_flush(c.get());
    return out;
}

// Connects on the first call and keeps the connection. The lock is held through the round trip, so
// close cannot disconnect in the middle of a query.
std::optional<std::pair<std::int32_t, std::int32_t>> PointerReader::root_position() {
    std::lock_guard lk(lock_);
    if (!tried_) {
        // Set before the attempt, so a failed connection is not tried again and later calls give
        // nothing at once.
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
    // Keeps a later root_position from connecting again, even when none was ever made; the null
    // pointer below lets close be called twice.
    tried_ = true;
    if (connection_) xcb_disconnect(connection_);
    connection_ = nullptr;
}

}  // namespace mivo::shell::x11
