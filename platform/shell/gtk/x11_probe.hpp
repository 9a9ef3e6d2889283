// The few X11 questions of the GTK shell, apart from the rest because Xlib's macros clash with our names.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GdkWindow GdkWindow;
typedef struct _GdkDisplay GdkDisplay;
struct xcb_connection_t;

namespace mivo::shell::x11 {

// Whether the X display named by DISPLAY opens.
bool display_answers();

// Whether GDK's display is an X11 one (not Wayland's).
bool is_x11(GdkDisplay* display);

struct Geometry {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    std::uint32_t depth = 0;  // bits per pixel of the window's visual: 32 where it has an alpha channel
};
// The window's place on the root window and its size, as the X server has them.
bool server_geometry(GdkWindow* window, Geometry& out);
// The window's X id, 0 where it has none.
std::uint32_t window_id(GdkWindow* window);

// From now on an X error on GDK's display (a request the server refused: a window or picture that is
// gone, say) is one warning line with its request (major and minor code) and error code, and the
// program goes on; GDK's own handler ends the process for every error that none of its error traps
// expected. Errors on other connections go to the handler that was there before. What GDK reads
// inside one of its own error traps is still GDK's. Call once GDK has opened the display, on its
// thread; a later call (a display opened anew) takes the new display.
void keep_going_after_x_errors(GdkDisplay* display);
// The warning line for one X error: its text, its request's major and minor codes, its error code.
std::string x_error_line(std::string_view text, unsigned major, unsigned minor, unsigned error_code);

// The work area of the current desktop as the window manager sets it (_NET_WORKAREA), in the
// server's pixels; none without one. GDK hands it over in its own units, cut to whole ones, which
// at a window scale of 2 loses a pixel of a panel of odd height.
struct Rect {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};
std::optional<Rect> desktop_work_area(GdkDisplay* display);

// The monitors the X server lists (RandR 1.5), in the server's pixels: the ones that divide one
// output among them (`xrandr --setmonitor NAME geometry none`) included, which GDK leaves out. Empty
// where the server lists none or cannot (an older RandR, not X11).
struct ServerMonitor {
    std::string name;
    Rect area;
    bool primary = false;
};
std::vector<ServerMonitor> server_monitors(GdkDisplay* display);

// What the window manager of the display draws around a decorated window (left, right, top, bottom
// in the server's pixels), asked the way a client asks before it shows a window
// (_NET_REQUEST_FRAME_EXTENTS), on a connection of its own. None where no window manager that offers
// this runs, or it does not answer within `limit`.
struct Extents {
    std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
};
std::optional<Extents> request_frame_extents(const std::string& display, std::chrono::milliseconds limit);

// Reads where the pointer is on a connection of its own to the X server, so a thread other than
// GTK's can ask without waking it. The connection opens at the first read and stays open until
// close(); reads are serialised. Any thread may call.
class PointerReader {
public:
    explicit PointerReader(std::string display) : display_(std::move(display)) {}
    ~PointerReader() { close(); }
    PointerReader(const PointerReader&) = delete;
    PointerReader& operator=(const PointerReader&) = delete;

    // The pointer on the root window of the display's default screen, in the server's pixels;
    // nullopt when the server cannot be asked (no connection, or it broke).
    std::optional<std::pair<std::int32_t, std::int32_t>> root_position();
    // Closes the connection; later reads answer nullopt.
    void close();

private:
    std::mutex lock_;
    std::string display_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    bool tried_ = false;  // a connection was tried (or closed): it is not tried again
};

}  // namespace mivo::shell::x11
