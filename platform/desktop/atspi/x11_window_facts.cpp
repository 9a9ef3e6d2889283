#include "platform/desktop/atspi/x11_window_facts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/runtime/named_thread.hpp"

namespace mivo::desktop {

Result<std::unique_ptr<X11WindowFacts>> X11WindowFacts::connect() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return fail("no X display: DISPLAY is not set");
    int screen_number = 0;
    xcb_connection_t* x = xcb_connect(display, &screen_number);
    if (!x || xcb_connection_has_error(x)) {
        if (x) xcb_disconnect(x);
        return fail(std::string("no X display: ") + display + " does not answer");
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(x));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(x);
        return fail(std::string("no X display: ") + display + " has no such screen");
    }
    return std::unique_ptr<X11WindowFacts>(new X11WindowFacts(x, it.data->root, display));
}

X11WindowFacts::X11WindowFacts(xcb_connection_t* x, std::uint32_t root, std::string display)
    : x_(x), root_(root), resource_mask_(xcb_get_setup(x)->resource_id_mask), display_(std::move(display)) {
    active_ = atom("_NET_ACTIVE_WINDOW");
    wm_pid_ = atom("_NET_WM_PID");
    wm_protocols_ = atom("WM_PROTOCOLS");
    net_wm_ping_ = atom("_NET_WM_PING");
    // The watch of the window in front: the root window's property changes on a connection of
    // its own, read by a thread that sleeps until one comes.
    front_ = xcb_connect(display_.c_str(), nullptr);
    if (front_ && !xcb_connection_has_error(front_) && active_ != XCB_ATOM_NONE &&
        pipe2(front_wake_, O_CLOEXEC | O_NONBLOCK) == 0) {
        const std::uint32_t listen = XCB_EVENT_MASK_PROPERTY_CHANGE;
        free(xcb_request_check(front_, xcb_change_window_attributes_checked(front_, root_, XCB_CW_EVENT_MASK, &listen)));
        // The window in front as the watch begins: every change after it is counted.
        const std::uint32_t first = read_front();
        front_thread_ = spawn_named("mivo-x11-front", [this, first] { watch_front(first); });
    } else if (front_) {
        xcb_disconnect(front_);
        front_ = nullptr;
    }
}

X11WindowFacts::~X11WindowFacts() {
    if (front_thread_.joinable()) {
        const char stop = 1;
        (void)!::write(front_wake_[1], &stop, 1);
        front_thread_.join();
    }
    for (int fd : front_wake_)
        if (fd >= 0) ::close(fd);
    if (front_) xcb_disconnect(front_);
    if (ping_) xcb_disconnect(ping_);
    xcb_disconnect(x_);
}

std::optional<std::uint64_t> X11WindowFacts::active_changes() const {
    if (!front_) return std::nullopt;
    return front_changes_.load();
}

std::uint32_t X11WindowFacts::read_front() {
    auto* reply = xcb_get_property_reply(front_, xcb_get_property(front_, 0, root_, active_, XCB_ATOM_WINDOW, 0, 1), nullptr);
    std::uint32_t w = 0;
    if (reply && reply->format == 32 && reply->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(reply) >= 4)
        w = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    free(reply);
    return w;
}

// Each change of `_NET_ACTIVE_WINDOW` is read at once and counted when it names another window
// than the last reading did, or when several changes came before the reading's answer (the window
// in front may have been another one in between): a window manager that writes the same window
// again moves nothing.
void X11WindowFacts::watch_front(std::uint32_t last) {
    while (!xcb_connection_has_error(front_)) {
        int notes = 0;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(front_)) {
            if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                reinterpret_cast<const xcb_property_notify_event_t*>(ev)->atom == active_)
                ++notes;
            free(ev);
        }
        if (notes > 0) {
            const std::uint32_t now = read_front();
            // Notes that came before the reading's reply are changes the reading already saw: the
            // window in front may have been another one in between.
            while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(front_)) {
                if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                    reinterpret_cast<const xcb_property_notify_event_t*>(ev)->atom == active_)
                    ++notes;
                free(ev);
            }
            if (now != last || notes > 1) ++front_changes_;
            last = now;
            continue;
        }
        pollfd fds[2] = {{xcb_get_file_descriptor(front_), POLLIN, 0}, {front_wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
    }
}

std::optional<std::uint32_t> X11WindowFacts::active_window() {
    auto w = cardinal(root_, active_, XCB_ATOM_WINDOW);
    if (!w || *w == 0) return std::nullopt;
    return *w;
}

std::uint32_t X11WindowFacts::window_process(std::uint32_t window) {
    return cardinal(window, wm_pid_, XCB_ATOM_CARDINAL).value_or(0);
}

std::uint32_t X11WindowFacts::active_process() {
    auto window = cardinal(root_, active_, XCB_ATOM_WINDOW);
    return window && *window ? cardinal(static_cast<xcb_window_t>(*window), wm_pid_, XCB_ATOM_CARDINAL).value_or(0) : 0;
}

std::optional<std::uint32_t> X11WindowFacts::input_focus() {
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_input_focus_reply(x_, xcb_get_input_focus(x_), &error);
    free(error);
    if (!reply) return std::nullopt;
    const xcb_window_t f = reply->focus;
    free(reply);
    if (f == XCB_NONE || f == xcb_window_t{XCB_INPUT_FOCUS_POINTER_ROOT}) return std::nullopt;
    return f;
}

std::optional<std::uint64_t> X11WindowFacts::window_client(std::uint32_t window) const {
    if (window == XCB_NONE || resource_mask_ == 0) return std::nullopt;
    return window & ~resource_mask_;
}

std::optional<std::string> X11WindowFacts::root_text(const char* property) {
    return string_property(root_, atom(property));
}

std::optional<std::string> X11WindowFacts::window_class(std::uint32_t window) {
    auto both = string_property(window, XCB_ATOM_WM_CLASS);
    if (!both) return std::nullopt;
    // Instance name, NUL, class name, NUL.
    const auto nul = both->find('\0');
    if (nul == std::string::npos) return std::nullopt;
    std::string name = both->substr(nul + 1);
    if (const auto end = name.find('\0'); end != std::string::npos) name.resize(end);
    return name;
}

std::uint32_t X11WindowFacts::atom(const char* name) {
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_intern_atom_reply(x_, xcb_intern_atom(x_, 0, static_cast<std::uint16_t>(std::string_view(name).size()), name), &error);
    free(error);
    const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return a;
}

// A 32-bit property of the window; none when it is absent or the window is gone.
std::optional<std::uint32_t> X11WindowFacts::cardinal(std::uint32_t window, std::uint32_t property, std::uint32_t type) {
    if (property == XCB_ATOM_NONE || window == XCB_NONE) return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_property_reply(x_, xcb_get_property(x_, 0, window, property, type, 0, 1), &error);
    free(error);
    if (!reply) return std::nullopt;
    std::optional<std::uint32_t> out;
    if (reply->format == 32 && reply->type == type && xcb_get_property_value_length(reply) >= 4)
        out = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    free(reply);
    return out;
}

std::optional<std::string> X11WindowFacts::string_property(std::uint32_t window, std::uint32_t property) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_property_reply(x_, xcb_get_property(x_, 0, window, property, XCB_ATOM_STRING, 0, 1024), &error);
    free(error);
    if (!reply) return std::nullopt;
    std::optional<std::string> out;
    if (reply->format == 8 && reply->type == XCB_ATOM_STRING)
        out = std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                          static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    free(reply);
    return out;
}

bool X11WindowFacts::window_exists(std::uint32_t window) {
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_window_attributes_reply(x_, xcb_get_window_attributes(x_, window), &error);
    free(error);
    const bool exists = reply != nullptr;
    free(reply);
    return exists;
}

bool X11WindowFacts::within(std::uint32_t window, std::uint32_t top) {
    for (int depth = 0; depth < 64 && window != XCB_NONE; ++depth) {
        if (window == top) return true;
        if (window == root_) return false;
        xcb_generic_error_t* error = nullptr;
        auto* tree = xcb_query_tree_reply(x_, xcb_query_tree(x_, window), &error);
        free(error);
        if (!tree) return false;
        window = tree->parent;
        free(tree);
    }
    return false;
}

bool X11WindowFacts::takes_ping(std::uint32_t window) {
    if (wm_protocols_ == XCB_ATOM_NONE || net_wm_ping_ == XCB_ATOM_NONE) return false;
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_property_reply(
        x_, xcb_get_property(x_, 0, window, wm_protocols_, XCB_ATOM_ATOM, 0, 64), &error);
    free(error);
    if (!reply) return false;
    bool found = false;
    if (reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        const int n = xcb_get_property_value_length(reply) / 4;
        found = std::find(atoms, atoms + n, net_wm_ping_) != atoms + n;
    }
    free(reply);
    return found;
}

// The connection that pings go out on and pongs come back to; null when the display does not
// answer it.
xcb_connection_t* X11WindowFacts::ping_connection() {
    if (ping_ && !xcb_connection_has_error(ping_)) return ping_;
    if (ping_) xcb_disconnect(ping_);
    ping_ = xcb_connect(display_.c_str(), nullptr);
    if (!ping_ || xcb_connection_has_error(ping_)) {
        if (ping_) xcb_disconnect(ping_);
        ping_ = nullptr;
    }
    return ping_;
}

// The pong: the client sends it to the root window for the window manager; we listen there beside
// it only while we wait. Clients name different listeners beside the window manager's redirect:
// GTK the root's substructure listeners, Qt its structure listeners, so we are both.
std::optional<bool> X11WindowFacts::ping(std::uint32_t window, std::chrono::milliseconds limit) {
    xcb_connection_t* c = ping_connection();
    if (!c) return std::nullopt;
    const std::uint32_t listen = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root_, XCB_CW_EVENT_MASK, &listen);
    const std::uint32_t stamp = ++ping_stamp_;  // the client sends it back unchanged
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = wm_protocols_;
    message.data.data32[0] = net_wm_ping_;
    message.data.data32[1] = stamp;
    message.data.data32[2] = window;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(c);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool answered = false;
    while (!answered && !xcb_connection_has_error(c)) {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(ev);
                answered = answered || (m->type == wm_protocols_ && m->format == 32 && m->data.data32[0] == net_wm_ping_ &&
                                        m->data.data32[1] == stamp && m->data.data32[2] == window);
            }
            free(ev);
        }
        if (answered) break;
        // Rounded up, so that the wait lasts the whole limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()));
    }
    // Stop listening, and drop whatever came meanwhile (a late pong among it).
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(c, root_, XCB_CW_EVENT_MASK, &none);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) free(ev);
    if (xcb_connection_has_error(c)) return std::nullopt;
    return answered;
}

}  // namespace mivo::desktop
