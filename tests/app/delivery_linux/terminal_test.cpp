// A dictation delivered into a terminal, on a desktop as it comes: Xvfb with a window manager and a
// session bus, xterm in front running `cat` on a raw terminal into a file, so that the file holds
// exactly what xterm received. xterm offers nothing on the accessibility bus and takes no Ctrl+V:
// the program knows it by its window's class and pastes with Shift+Insert, which xterm reads from
// the primary selection, and xterm's own asking for the text proves the paste; the person's
// clipboard and selection both come back. A plain window whose application says nothing and asks
// for nothing gets the paste keys and keeps the card, and xterm receives nothing more.
#include <gtest/gtest.h>

// Ours first: Xlib defines Status as a macro.
#include "app/delivery_desktop.hpp"
#include "dictation/delivery/commands.hpp"
#include "platform/desktop/sim/sim_desktop.hpp"
#include "platform/input/linux/x11_input.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_clipboard_clients.hpp"
#include "tests/support/x_session.hpp"
#include "tests/support/xterm_cat.hpp"
#include "tests/app/delivery_linux/delivery_scaffold.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace mivo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AtExit;
using testing::DesktopDelivery;

TEST(DeliveryIntoTerminal, XtermTakesTheDictationByShiftInsertAndAPlainWindowKeepsTheCard) {
    if (!test_support::have_xterm()) GTEST_SKIP() << "no xterm";
    testing::DeliveryDesk desk;
    if (!desk.missing.empty()) GTEST_SKIP() << desk.missing;

    test_support::TempDir tmp;
    const auto data = tmp.path() / "data";
    std::filesystem::create_directories(data);
    const auto keys = input::open_x11_input();

    // What the person copied, and what they selected in another program.
    test_support::Owner copied(desk.server.display, {{"UTF8_STRING", {"UTF8_STRING", "what I copied"}}});
    ASSERT_TRUE(copied.owns());
    test_support::Owner selected(desk.server.display, {{"UTF8_STRING", {"UTF8_STRING", "what I selected"}}}, "PRIMARY");
    ASSERT_TRUE(selected.owns());

    DesktopDelivery delivery(data, keys);
    auto& host = delivery.host;
    ASSERT_EQ(dynamic_cast<desktop::SimDesktop*>(host->desktop.get()), nullptr) << "the Linux desktop did not start";
    ASSERT_TRUE(host->primary) << "no primary selection";

    const auto out = tmp.path() / "received";
    test_support::XtermCat term(out);
    ASSERT_GT(term.pid, 0) << "xterm could not be started";
    bool in_front = false;
    for (int i = 0; i < 200 && !(in_front && std::filesystem::exists(out)); ++i) {
        auto app = dictation::foreground_app_exe(*host->desktop);
        in_front = app && app->file_name == "xterm";
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(in_front) << "xterm's window never came in front";
    ASSERT_TRUE(std::filesystem::exists(out)) << "cat never started in xterm";

    auto deliver = [&](const std::string& id, const std::string& text) { return delivery.deliver(id, text); };
    auto received = [&](const std::string& want) {
        std::string got;
        for (int i = 0; i < 200 && got != want; ++i) {
            got = test_support::read_all(out);
            if (got != want) std::this_thread::sleep_for(50ms);
        }
        return got;
    };

    const std::string said = "git commit -m \"déjà vu\"";
    const json pasted = deliver("18c9a2e8400-d1", said);
    EXPECT_EQ(pasted["outcome"], "pasted") << pasted.dump();
    EXPECT_EQ(pasted["method"], "proved_paste");
    EXPECT_EQ(pasted["role"], "terminal");
    EXPECT_EQ(pasted["app"], "xterm");
    EXPECT_EQ(received(said), said);

    // The person's clipboard and selection come back once xterm has taken the text.
    test_support::Client reader(desk.server.display);
    auto comes_back = [&](const char* selection, const std::string& want) {
        std::optional<std::string> got;
        for (int i = 0; i < 100 && got != want; ++i) {
            if (auto t = test_support::paste(reader, "UTF8_STRING", selection)) got = t->bytes;
            if (got != want) std::this_thread::sleep_for(100ms);
        }
        return got;
    };
    EXPECT_EQ(comes_back("CLIPBOARD", "what I copied"), "what I copied");
    EXPECT_EQ(comes_back("PRIMARY", "what I selected"), "what I selected");

    // A plain window in front: its application says nothing anywhere and is no terminal.
    {
        xcb_connection_t* c = xcb_connect(desk.server.display.c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(c), 0);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        const char wm_class[] = "plain\0Plain";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wm_class, wm_class);
        xcb_map_window(c, w);
        xcb_flush(c);
        bool plain_in_front = false;
        for (int i = 0; i < 200 && !plain_in_front; ++i) {
            test_support::activate(desk.server.display, w);
            // In front, and holding the X input focus, which the window manager hands over after.
            const auto focus = host->desktop->thread_focus(w);
            plain_in_front = host->desktop->foreground_window() == w && focus && focus->focus_window == w;
            if (!plain_in_front) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(plain_in_front);
        const json card = deliver("18c9a2e8400-d2", "and then");
        EXPECT_EQ(card["outcome"], "card") << card.dump();
        EXPECT_EQ(card["method"], "proved_paste");
        EXPECT_EQ(card["role"], "window");
        EXPECT_EQ(card["why"], "nothing took the paste in 500 ms");
        EXPECT_EQ(delivery.app().event_texts("main", "mivo://pill-card").size(), 1u);
        // The keys went out all the same: the clipboard comes back once the window has had them.
        EXPECT_EQ(comes_back("CLIPBOARD", "what I copied"), "what I copied");
        xcb_disconnect(c);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(test_support::read_all(out), said);  // xterm received nothing more
}

}  // namespace
}  // namespace mivo::app
