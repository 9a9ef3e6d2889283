// The X connections of the display's clipboard: one per job (reading another owner, serving our
// own content), each with a 1x1 window of its own and its atoms cached by name. A requestor window
// can go away while it is being served; the X errors that follow on these connections are dropped,
// and errors on other connections go to the handler that was there before.
#pragma once
// Ours first: Xlib defines Status as a macro.
#include "core/runtime/result.hpp"

#include <X11/Xlib.h>

#include <map>
#include <string>

namespace mivo::desktop {

struct X11Connection {
    Display* dpy = nullptr;
    Window window = None;
    std::map<std::string, Atom> atoms;
    std::map<Atom, std::string> names;

    Atom atom(const std::string& name);
    std::string name(Atom a);
    // Destroys the window and closes the display; nothing once closed.
    void close();
};

// A connection to the named display (null or empty: $DISPLAY), or why there is none.
Result<X11Connection> connect_x11(const char* display_name);

}  // namespace mivo::desktop
