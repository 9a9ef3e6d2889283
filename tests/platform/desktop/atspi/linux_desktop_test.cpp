// The Linux desktop on a real X server: the window in front and its process as a window manager
// announces them, the input focus, and the "no" answers of the accessibility questions when no
// accessibility bus can be reached.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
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
    setenv("DISPLAY", ":79.0", 1);
    EXPECT_EQ(make_linux_desktop().error(), "no X display: :79.0 does not answer");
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

    EXPECT_FALSE(desk.accessibility());
    EXPECT_FALSE(desk.focused_element().has_value());

    xcb_destroy_window(c, w);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_FALSE(desk.window_answers(w, 250ms));
    EXPECT_FALSE(desk.thread_focus(w).has_value());
    EXPECT_EQ(desk.window_process(w), 0u);
    xcb_disconnect(c);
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
}

}  // namespace
}  // namespace mivo::desktop
