// Geometry, window settings and window events of the application shell.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mivo::shell {

// Screen pixels.
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};
// Screen pixels divided by the monitor's scale factor.
struct LogicalPosition {
    double x = 0;
    double y = 0;
};
struct LogicalSize {
    double width = 0;
    double height = 0;
};

// A colour with 8-bit channels.
struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

// One monitor as the shell describes it; the work area leaves out panels and docks.
struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    PhysicalPosition work_position;
    PhysicalSize work_size;
    double scale_factor = 1.0;  // always positive
};

// What a window manager draws around a decorated window (title bar and borders), physical pixels.
struct FrameExtents {
    std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
    bool operator==(const FrameExtents&) const = default;
};

// The pointer and one window's place, read together: the cursor, the window's top-left corner and
// inner size on the screen (physical pixels) and its scale factor (physical pixels per logical one).
struct PointerOverWindow {
    PhysicalPosition cursor;
    PhysicalPosition origin;
    PhysicalSize size;
    double scale_factor = 1.0;
};

// What the shell asks of one window: an operation, a new top-left corner, a new inner size, or
// both of these as one step (so that nothing, a window manager keeping the window on the screen,
// places the window between the two at its old size).
enum class WindowOp { show, hide, focus, minimize, unminimize, maximize, unmaximize, fullscreen, leave_fullscreen };
struct MoveTo {
    PhysicalPosition position;
};
struct ResizeTo {
    PhysicalSize size;
};
struct PlaceAt {
    PhysicalPosition position;
    PhysicalSize size;
};
using WindowChange = std::variant<WindowOp, MoveTo, ResizeTo, PlaceAt>;

// What the shell reads of one window, read at once.
struct WindowReading {
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool maximized = false;
    bool fullscreen = false;
    PhysicalPosition position;
    PhysicalSize size;  // inner
    double scale_factor = 1.0;
};

// Everything a window is built from. The page is a path of the embedded UI ("index.html").
struct WindowConfig {
    std::string label;
    std::string page = "index.html";
    std::string title;
    std::optional<LogicalSize> inner_size;     // the backend's default when absent
    // The top-left corner of the window with its frame; the backend's choice when absent.
    std::optional<LogicalPosition> position;
    std::optional<LogicalSize> min_inner_size; // the user cannot make the window smaller; none: no limit
    // What the window shows before its page has painted (and where the page paints nothing);
    // the backend's default when absent.
    std::optional<Rgba> background;
    bool visible = true;
    // Shown maximised or full screen from the start; inner_size and position are then where it goes
    // when it is made normal again.
    bool maximized = false;
    bool fullscreen = false;
    bool resizable = true;
    bool transparent = false;
    bool decorations = true;
    bool always_on_top = false;
    bool focused = true;
    bool focusable = true;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool accept_first_mouse = false;
    // Scripts this window's pages run before their own first script (after the plugins' scripts).
    std::vector<std::string> init_scripts;
};

enum class WindowEventKind { close_requested, focused, moved, resized, destroyed };

// A window event as the window-event handlers see it.
class WindowEvent {
public:
    WindowEventKind kind = WindowEventKind::destroyed;
    bool focused = false;            // focused: whether the window gained (true) or lost the focus
    PhysicalPosition position;       // moved: the new outer position
    PhysicalSize size;               // resized: the new inner size

    static WindowEvent close_requested() { return WindowEvent{WindowEventKind::close_requested}; }
    static WindowEvent focus(bool gained) {
        WindowEvent e{WindowEventKind::focused};
        e.focused = gained;
        return e;
    }
    static WindowEvent moved(PhysicalPosition p) {
        WindowEvent e{WindowEventKind::moved};
        e.position = p;
        return e;
    }
    static WindowEvent resized(PhysicalSize s) {
        WindowEvent e{WindowEventKind::resized};
        e.size = s;
        return e;
    }
    static WindowEvent destroyed() { return WindowEvent{WindowEventKind::destroyed}; }

    // close_requested only: keeps the window from closing.
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    explicit WindowEvent(WindowEventKind k) : kind(k) {}
    bool close_prevented_ = false;
public:
    WindowEvent() = default;
};

}  // namespace mivo::shell
