// What the X server and the window manager say about windows, for the Linux desktop: the window in
// front (`_NET_ACTIVE_WINDOW`), its process (`_NET_WM_PID`), whether a window exists and where the X
// input focus lies, the root window's text properties, and the window manager's ping
// (`_NET_WM_PING`) that tells whether a window's client has handled what was sent to it.
//
// Not safe to share: the questions on the main connection take turns under the caller's lock, and
// pings (on a connection of their own, so that a wait for a pong never holds up the other
// questions) take turns under another. The changes of the window in front are counted on a third
// connection by a thread of its own ("mivo-x11-front"), which sleeps until the root window's
// properties change.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/runtime/result.hpp"

struct xcb_connection_t;

namespace mivo::desktop {

class X11WindowFacts {
public:
    // The display named by DISPLAY, or why there is none ("no X display: ...").
    static Result<std::unique_ptr<X11WindowFacts>> connect();
    ~X11WindowFacts();
    X11WindowFacts(const X11WindowFacts&) = delete;
    X11WindowFacts& operator=(const X11WindowFacts&) = delete;

    // The window in front; none when the window manager names none.
    std::optional<std::uint32_t> active_window();
    // How many times `_NET_ACTIVE_WINDOW` has named another window (or none) since the connection
    // was made; none when its watch could not be set up. Safe from any thread.
    std::optional<std::uint64_t> active_changes() const;
    // The window's process; 0 when unknown.
    std::uint32_t window_process(std::uint32_t window);
    // The process of the window in front; 0 when unknown.
    std::uint32_t active_process();
    bool window_exists(std::uint32_t window);
    // The window holding the X input focus; none when nothing does or the focus follows the pointer.
    std::optional<std::uint32_t> input_focus();
    // Whether `window` is `top` or lies below it.
    bool within(std::uint32_t window, std::uint32_t top);
    // A text property (STRING) of the root window, its atom named; none when it is absent.
    std::optional<std::string> root_text(const char* property);
    // The class part of the window's WM_CLASS (its second string, "XTerm"); none when it is absent.
    std::optional<std::string> window_class(std::uint32_t window);
    // The client that made the window: the part of its id above the resource mask of the server's
    // set-up, which the server hands every client apart for all the ids it makes (as the server
    // itself finds a resource's client). Asks nothing of the server; none for no window.
    std::optional<std::uint64_t> window_client(std::uint32_t window) const;

    // Whether WM_PROTOCOLS of the window names _NET_WM_PING.
    bool takes_ping(std::uint32_t window);
    // Sends one ping and waits for its pong within the limit; none when there is no connection to
    // ping on (the pings' lock held).
    std::optional<bool> ping(std::uint32_t window, std::chrono::milliseconds limit);

private:
    X11WindowFacts(xcb_connection_t* x, std::uint32_t root, std::string display);
    std::uint32_t atom(const char* name);
    std::optional<std::uint32_t> cardinal(std::uint32_t window, std::uint32_t property, std::uint32_t type);
    std::optional<std::string> string_property(std::uint32_t window, std::uint32_t property);
    xcb_connection_t* ping_connection();
    std::uint32_t read_front();  // on the watch's connection; 0 for none
    void watch_front(std::uint32_t last);  // the body of "mivo-x11-front"

    xcb_connection_t* x_;
    std::uint32_t root_;
    std::uint32_t resource_mask_ = 0;
    std::uint32_t active_ = 0;
    std::uint32_t wm_pid_ = 0;
    std::uint32_t wm_protocols_ = 0;
    std::uint32_t net_wm_ping_ = 0;
    std::string display_;
    xcb_connection_t* ping_ = nullptr;
    std::uint32_t ping_stamp_ = 0;
    xcb_connection_t* front_ = nullptr;  // the watch of the window in front; null when it failed
    int front_wake_[2] = {-1, -1};
    std::atomic<std::uint64_t> front_changes_{0};
    std::thread front_thread_;
};

}  // namespace mivo::desktop
