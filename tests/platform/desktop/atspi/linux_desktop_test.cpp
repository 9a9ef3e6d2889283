// The Linux desktop on a real X server: the window in front and its process as a window manager
// announces them, the input focus, and the "no" answers of the accessibility questions when no
// accessibility bus can be reached.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/desktop/atspi/linux_desktop.hpp"
#include "tests/support/x_session.hpp"

namespace mivo::desktop {
namespace {

using namespace std::chrono_literals;
using test_support::activate;
using test_support::EntryApp;
using test_support::intern;
using test_support::SessionBus;
using test_support::XServer;

TEST(LinuxDesktop, WithoutADisplayThereIsNone) {
    const char* old = std::getenv("DISPLAY");
    const std::string kept = old ? old : "";
    unsetenv("DISPLAY");
    auto none = make_linux_desktop();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no X display: DISPLAY is not set");
    // A display of this test's own that cannot answer: the TCP port of its number is held here,
    // bound without listening, so every connection to it is refused.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_GE(ntohs(a.sin_port), 6000);  // X display n is TCP port 6000 + n
    const std::string silent = "127.0.0.1:" + std::to_string(ntohs(a.sin_port) - 6000) + ".0";
    setenv("DISPLAY", silent.c_str(), 1);
    EXPECT_EQ(make_linux_desktop().error(), "no X display: " + silent + " does not answer");
    ::close(held);
    if (old) setenv("DISPLAY", kept.c_str(), 1);
    else unsetenv("DISPLAY");
}

TEST(LinuxDesktop, WindowInFrontItsProcessAndNoAccessibilityBus) {
    XServer server;
    if (server.display.empty()) GTEST_SKIP() << "no Xvfb";
    setenv("DISPLAY", server.display.c_str(), 1);
    // No bus to find the accessibility bus on: every accessibility question answers no.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mivo-no-bus", 1);
    auto made = make_linux_desktop();
    ASSERT_TRUE(made) << made.error();
    auto& desk = **made;
    EXPECT_EQ(desk.foreground_window(), std::nullopt);  // no window manager named one

    // Play the window manager: a window of this process is in front.
    int screen = 0;
    xcb_connection_t* c = xcb_connect(server.display.c_str(), &screen);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c, w);
    const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, intern(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, intern(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &w);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // all of the above has arrived

    EXPECT_EQ(desk.foreground_window(), WindowId{w});
    EXPECT_EQ(desk.window_process(w), pid);
    EXPECT_EQ(desk.process_image(pid), std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(desk.process_elevated(pid), false);
    EXPECT_EQ(desk.process_image(0), std::nullopt);
    auto focus = desk.thread_focus(w);
    ASSERT_TRUE(focus);
    EXPECT_EQ(focus->focus_window, WindowId{w});
    EXPECT_FALSE(focus->caret);
    EXPECT_TRUE(desk.window_answers(w, 250ms));
    // The toolkit moves the focus to a child window of its own, as GTK does when the window
    // manager hands it the focus: the focus is still the window's. On another top-level window it
    // is that window's.
    const xcb_window_t inner = xcb_generate_id(c), other = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, inner, w, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, other, root, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c, inner);
    xcb_map_window(c, other);
    for (const auto& [focused, seen] : {std::pair{inner, w}, std::pair{other, other}, std::pair{w, w}}) {
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, focused, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        auto now = desk.thread_focus(w);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->focus_window, WindowId{seen}) << "the focus on " << focused;
    }
    // The changes of the window in front are counted as the window manager names them (by a thread
    // of its own: waited for); naming the same window again is no change.
    auto moved_from = [&](std::optional<std::uint64_t> from, std::chrono::milliseconds wait) {
        for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end && desk.front_changes() == from;)
            std::this_thread::sleep_for(5ms);
        return desk.front_changes() != from;
    };
    EXPECT_TRUE(moved_from(0, 2s));  // the window named above
    const xcb_atom_t active = intern(c, "_NET_ACTIVE_WINDOW");
    auto name_front = [&](std::vector<xcb_window_t> fronts) {
        for (const xcb_window_t front : fronts)
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, active, XCB_ATOM_WINDOW, 32, 1, &front);
        xcb_flush(c);
    };
    auto seen = desk.front_changes();
    ASSERT_TRUE(seen);
    name_front({w});
    EXPECT_FALSE(moved_from(seen, 200ms)) << "the same window named again";
    name_front({other, w});
    EXPECT_TRUE(moved_from(seen, 2s)) << "another window in front, and back at once";
    seen = desk.front_changes();
    xcb_delete_property(c, root, active);
    xcb_flush(c);
    EXPECT_TRUE(moved_from(seen, 2s)) << "no window in front";
    name_front({w});
    // Every window this client made is its own, a top-level one or a child; another client's is not.
    {
        xcb_connection_t* c2 = xcb_connect(server.display.c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c2));
        const xcb_window_t foreign = xcb_generate_id(c2);
        xcb_create_window(c2, XCB_COPY_FROM_PARENT, foreign, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_flush(c2);
        const auto own = desk.window_client(w);
        ASSERT_TRUE(own);
        EXPECT_EQ(desk.window_client(inner), own);
        EXPECT_EQ(desk.window_client(other), own);
        EXPECT_TRUE(desk.window_client(foreign));
        EXPECT_NE(desk.window_client(foreign), own);
        EXPECT_EQ(desk.window_client(0), std::nullopt);
        xcb_disconnect(c2);
    }
    xcb_destroy_window(c, other);

    EXPECT_FALSE(desk.accessibility());
    EXPECT_FALSE(desk.focused_element().has_value());

    xcb_destroy_window(c, w);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_FALSE(desk.window_answers(w, 250ms));
    EXPECT_FALSE(desk.thread_focus(w).has_value());
    EXPECT_EQ(desk.window_process(w), 0u);
    xcb_disconnect(c);
}

// A client with one window that takes part in the window manager's ping (or not, when `protocols`
// is false). When `answers` it sends each ping back to the root window after `delay`, as clients do;
// otherwise it never reads its connection, as a hung client. GTK sends the answer to the root's
// substructure listeners; Qt (`qt`) to its structure listeners instead, beside the window manager.
class PingClient {
public:
    PingClient(const std::string& display, bool protocols, bool answers, std::chrono::milliseconds delay = 0ms,
               bool qt = false)
        : delay_(delay),
          answer_mask_(qt ? XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT
                          : XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT) {
        c_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        w = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        if (protocols) {
            const xcb_atom_t list[] = {intern(c_, "WM_DELETE_WINDOW"), intern(c_, "_NET_WM_PING")};
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, intern(c_, "WM_PROTOCOLS"), XCB_ATOM_ATOM, 32, 2, list);
        }
        ping_ = intern(c_, "_NET_WM_PING");
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        if (answers) thread_ = std::thread([this] { loop(); });
    }
    ~PingClient() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        xcb_disconnect(c_);
    }
    xcb_window_t w = 0;
    std::atomic<int> pings{0};  // pings received (each is sent back)

    // For a client that does not answer: the pings that reached it so far.
    int unread_pings() {
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        int n = 0;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
            const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(ev);
            if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE && m->format == 32 && m->data.data32[0] == ping_) ++n;
            free(ev);
        }
        return n;
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&p, 1, 20);
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
                if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    auto m = *reinterpret_cast<xcb_client_message_event_t*>(ev);
                    if (m.format == 32 && m.data.data32[0] == ping_) {
                        ++pings;
                        std::this_thread::sleep_for(delay_);
                        m.response_type = XCB_CLIENT_MESSAGE;
                        m.window = root_;
                        xcb_send_event(c_, 0, root_, answer_mask_, reinterpret_cast<const char*>(&m));
                        xcb_flush(c_);
                    }
                }
                free(ev);
            }
        }
    }
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t ping_ = 0;
    std::chrono::milliseconds delay_;
    std::uint32_t answer_mask_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A window that takes the ping answers only when its client sends the ping back in time; a late
// answer never counts for a later ping; a window that does not take it answers while it exists.
TEST(LinuxDesktop, AWindowAnswersThePingWithinTheLimit) {
    XServer server;
    if (server.display.empty()) GTEST_SKIP() << "no Xvfb";
    setenv("DISPLAY", server.display.c_str(), 1);
    auto made = make_linux_desktop();
    ASSERT_TRUE(made) << made.error();
    auto& desk = **made;
    using Steady = std::chrono::steady_clock;

    PingClient answering(server.display, true, true);
    EXPECT_TRUE(desk.window_answers(answering.w, 5000ms));
    EXPECT_TRUE(desk.window_answers(answering.w, 5000ms));
    EXPECT_EQ(answering.pings.load(), 2);
    PingClient qt(server.display, true, true, 0ms, true);
    EXPECT_TRUE(desk.window_answers(qt.w, 5000ms));
    EXPECT_EQ(qt.pings.load(), 1);

    PingClient hung(server.display, true, false);
    const auto began = Steady::now();
    EXPECT_FALSE(desk.window_answers(hung.w, 250ms));
    EXPECT_GE(Steady::now() - began, 250ms);
    EXPECT_EQ(hung.unread_pings(), 1);

    // Its answers come 400 ms after each ping: the first one arrives during the second wait and is
    // not taken for the second's.
    PingClient slow(server.display, true, true, 400ms);
    EXPECT_FALSE(desk.window_answers(slow.w, 250ms));
    EXPECT_FALSE(desk.window_answers(slow.w, 250ms));
    EXPECT_GE(slow.pings.load(), 1);
    EXPECT_TRUE(desk.window_answers(slow.w, 5000ms));

    PingClient plain(server.display, false, false);
    EXPECT_TRUE(desk.window_answers(plain.w, 250ms));
    EXPECT_EQ(plain.unread_pings(), 0);  // it was not pinged
    xcb_connection_t* c = xcb_connect(server.display.c_str(), nullptr);
    xcb_destroy_window(c, plain.w);
    xcb_destroy_window(c, answering.w);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    EXPECT_FALSE(desk.window_answers(plain.w, 250ms));
    EXPECT_FALSE(desk.window_answers(answering.w, 250ms));
    EXPECT_EQ(answering.pings.load(), 2);
}

TEST(LinuxDesktop, FocusedGtkEntryThroughTheAccessibilityBus) {
    XServer server;
    if (server.display.empty()) GTEST_SKIP() << "no Xvfb";
    setenv("DISPLAY", server.display.c_str(), 1);
    SessionBus bus;
    if (bus.pid <= 0) GTEST_SKIP() << "no session bus";
    unsetenv("AT_SPI_BUS_ADDRESS");
    unsetenv("NO_AT_BRIDGE");
    // An emoji before the caret: the caret counts UTF-16 units, the application characters.
    const std::string text = "\xF0\x9F\x98\x80 Dear Ana, see you";
    EntryApp app(MIVO_ENTRY_APP, text, 11);
    ASSERT_GT(app.pid, 0);
    auto xid = app.line();
    ASSERT_TRUE(xid) << "the entry window did not show";
    const auto w = static_cast<xcb_window_t>(std::stoul(*xid));
    activate(server.display, w);

    auto made = make_linux_desktop();
    ASSERT_TRUE(made) << made.error();
    auto& desk = **made;
    EXPECT_EQ(desk.foreground_window(), WindowId{w});
    EXPECT_EQ(desk.window_process(w), static_cast<std::uint32_t>(app.pid));
    EXPECT_EQ(desk.process_image(static_cast<std::uint32_t>(app.pid)), std::string(MIVO_ENTRY_APP));
    EXPECT_TRUE(desk.window_answers(w, 5000ms));  // GTK sends the window manager's ping back

    std::optional<FocusedElement> focus;
    for (int i = 0; i < 100 && !focus; ++i) {
        if (desk.accessibility()) focus = desk.focused_element();
        if (!focus) std::this_thread::sleep_for(100ms);
    }
    if (!focus && !desk.accessibility()) GTEST_SKIP() << "no accessibility bus: " << desk.accessibility().error();
    ASSERT_TRUE(focus) << "the entry never had the focus";
    EXPECT_TRUE(focus->edit);
    EXPECT_EQ(focus->password, false);
    EXPECT_EQ(focus->value_read_only, false);
    EXPECT_TRUE(focus->text_edit);
    EXPECT_FALSE(focus->spinner);

    auto field = desk.field_text(focus->id);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->text, text);
    EXPECT_EQ(field->caret, 12u);  // 11 characters, the first of them two units
    EXPECT_EQ(desk.text_before_selection(focus->id, 4), "Ana,");
    EXPECT_EQ(desk.text_before_selection(focus->id, 100), text.substr(0, 4 + 10));
    EXPECT_EQ(desk.text_content(focus->id, 6), "\xF0\x9F\x98\x80 Dea");  // six UTF-16 units
    auto again = desk.focused_element();
    ASSERT_TRUE(again);
    EXPECT_EQ(desk.same_element(focus->id, again->id), true);
    desk.release(again->id);

    // Up to the root: the box, the window, the application; nothing is a password box or spinner.
    std::vector<ParentElement> chain;
    for (ElementId at = focus->id; chain.size() < 20;) {
        auto parent = desk.parent_element(at);
        ASSERT_TRUE(parent);
        if (parent->root) break;
        chain.push_back(*parent);
        at = parent->id;
    }
    ASSERT_GE(chain.size(), 2u);
    ElementId window = 0;
    for (const auto& p : chain) {
        EXPECT_EQ(p.password, false);
        EXPECT_NE(p.kind, ElementKind::spinner);
        auto node = desk.read_element(p.id, 10);
        ASSERT_TRUE(node);
        if (node->name == "Mivo entry test") window = p.id;
        for (auto child : node->children) desk.release(child);
    }
    EXPECT_NE(window, 0u);
    // The box beside the entry: the label, the password entry and the spin button.
    auto box = desk.read_element(chain.front().id, 10);
    ASSERT_TRUE(box);
    std::vector<std::pair<std::string, ElementKind>> seen;
    std::vector<std::optional<bool>> passwords;
    for (auto child : box->children) {
        auto node = desk.read_element(child, 0);
        ASSERT_TRUE(node);
        seen.emplace_back(node->name, node->kind);
        passwords.push_back(node->password);
        desk.release(child);
    }
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].first, "Notes for Zadar");
    EXPECT_EQ(seen[1].second, ElementKind::edit);
    EXPECT_EQ(passwords[2], true);
    EXPECT_EQ(seen[3].second, ElementKind::spinner);
    for (const auto& p : chain) desk.release(p.id);
    desk.release(focus->id);

    // A window in front that names no process (xlogo's, made here without _NET_WM_PID) offers no
    // focus: the entry's, in another window, is never taken for it, even while the entry still
    // says it has the focus (the window manager names the new window first; a state the bus kept
    // from before).
    xcb_connection_t* c = xcb_connect(server.display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_window_t bare = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, bare, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 0, 0, 80, 80, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c, bare);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root,
                        intern(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &bare);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_EQ(desk.foreground_window(), WindowId{bare});
    EXPECT_EQ(desk.window_process(bare), 0u);
    auto elsewhere = desk.focused_element();
    EXPECT_FALSE(elsewhere) << "a focus of another window: " << (elsewhere ? elsewhere->role : "");
    if (elsewhere) desk.release(elsewhere->id);
    xcb_disconnect(c);
}

}  // namespace
}  // namespace mivo::desktop
