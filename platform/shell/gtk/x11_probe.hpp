// The few X11 questions of the GTK shell, apart from the rest because Xlib's macros clash with our names.
#pragma once
#include <cstdint>

typedef struct _GdkWindow GdkWindow;

namespace mivo::shell::x11 {

// Whether the X display named by DISPLAY opens.
bool display_answers();

struct Geometry {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    std::uint32_t depth = 0;  // bits per pixel of the window's visual: 32 where it has an alpha channel
};
// The window's place on the root window and its size, as the X server has them.
bool server_geometry(GdkWindow* window, Geometry& out);

}  // namespace mivo::shell::x11
