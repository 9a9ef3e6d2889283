/*
 * Opens X connections with a small window each, translates atoms to and from names through two
 * caches, and installs one error handler for the process. connect_x11 lists a display before it
 * creates the window, so errors from that request are already dropped. One mutex guards the list
 * and the previous handler; the atom caches have no lock, so a connection must not be used by two
 * threads at once.
 */
#include "platform/desktop/linux/x11_connection.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace mivo::desktop {
namespace {

// A requestor window can go away while it is being served; the errors that follow on our own
// connections are dropped. Errors on other connections go to the handler that was there before.

std::mutex g_error_lock;
std::vector<Display*> g_our_displays;
XErrorHandler g_previous_handler = nullptr;
std::once_flag g_handler_once;

int on_x_error(Display* d, XErrorEvent* e) {
    XErrorHandler previous;
    {
        std::lock_guard g(g_error_lock);
        if (std::find(g_our_displays.begin(), g_our_displays.end(), d) != g_our_displays.end()) return 0;
        previous = g_previous_handler;
    }
    // The lock is released by now, so a slow previous handler does not hold up adopt_display or
    // forget_display.
    return previous ? previous(d, e) : 0;
}

void adopt_display(Display* d) {
    std::call_once(g_handler_once, [] {
        XErrorHandler previous = XSetErrorHandler(on_x_error);
        std::lock_guard g(g_error_lock);
        g_previous_handler = previous;
    });
    std::lock_guard g(g_error_lock);
    g_our_displays.push_back(d);
}

void forget_display(Display* d) {
    std::lock_guard g(g_error_lock);
    g_our_displays.erase(std::remove(g_our_displays.begin(), g_our_displays.end(), d), g_our_displays.end());
}

}  // namespace

Atom X11Connection::atom(const std::string& name) {
    auto it = atoms.find(name);
    if (it != atoms.end()) return it->second;
    const Atom a = XInternAtom(dpy, name.c_str(), False);
    atoms[name] = a;
    names[a] = name;
    return a;
}

std::string X11Connection::name(Atom a) {
    auto it = names.find(a);
    if (it != names.end()) return it->second;
    std::string out;
    if (char* n = XGetAtomName(dpy, a)) {
        out = n;
        XFree(n);
    }
    names[a] = out;
    atoms[out] = a;
    return out;
}

void X11Connection::close() {
    if (!dpy) return;
    if (window != None) XDestroyWindow(dpy, window);
    XCloseDisplay(dpy);
    // Comes after XCloseDisplay, which still flushes pending requests and can report their errors;
    // the display has to be listed until then.
    forget_display(dpy);
    dpy = nullptr;
}

Result<X11Connection> connect_x11(const char* display_name) {
    const char* shown = display_name && *display_name ? display_name : std::getenv("DISPLAY");
    if (!shown || !*shown) return fail("there is no X display (DISPLAY is not set)");
    X11Connection c;
    c.dpy = XOpenDisplay(shown);
    if (!c.dpy) return fail(std::string("the X display ") + shown + " does not answer");
    adopt_display(c.dpy);
    c.window = XCreateSimpleWindow(c.dpy, DefaultRootWindow(c.dpy), -10, -10, 1, 1, 0, 0, 0);
    // Without this mask the window gets no PropertyNotify, which the INCR reading waits for
    // between pieces.
    XSelectInput(c.dpy, c.window, PropertyChangeMask);
    return c;
}

}  // namespace mivo::desktop
