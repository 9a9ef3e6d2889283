// A long working run of dictations on one program start, on a desktop as it comes: Xvfb with a
// window manager, a session bus and the accessibility bus. The person goes between a GTK entry and
// a Chromium textarea (read over the accessibility bus; Chromium started after the program, which
// keeps the desktop's accessibility on), xterm (known by its class, proved by its own asking for
// the text) and a plain window whose application names no process and says nothing anywhere, as
// xlogo's.
// Forty dictations later the plain window still gets the card: a focus that another application
// reported earlier in the run is never taken for it, and nothing is counted as pasted there. The
// texts are given as the page gives a final, and the program's short pauses between its pings of a
// window pass at once (each ping still waits for its answer), so the run costs little more than the
// windows' own answers and the 500 ms that the plain window is given to ask for the text.
#include <gtest/gtest.h>

// Ours first: Xlib defines Status as a macro.
#include "app/accessibility_for_run.hpp"
#include "app/delivery_desktop.hpp"
#include "dictation/delivery/commands.hpp"
#include "platform/desktop/sim/sim_desktop.hpp"
#include "platform/input/linux/x11_input.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/support/chromium_page.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_clipboard_clients.hpp"
#include "tests/support/x_session.hpp"
#include "tests/support/xterm_cat.hpp"
#include "tests/app/delivery_linux/delivery_scaffold.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <thread>

namespace mivo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AtExit;
using testing::DesktopDelivery;

TEST(DeliveryLongRun, FortyDictationsAcrossWindowsThenAWindowOfferingNothingStillGetsTheCard) {
    if (!test_support::have_xterm()) GTEST_SKIP() << "no xterm";
    testing::DeliveryDesk desk;
    if (!desk.missing.empty()) GTEST_SKIP() << desk.missing;
    testing::accessibility_as_it_comes();
    const auto started = std::chrono::steady_clock::now();

    test_support::TempDir tmp;
    const auto data = tmp.path() / "data";
    std::filesystem::create_directories(data);
    const auto keys = input::open_x11_input();
    test_support::Owner copied(desk.server.display, {{"UTF8_STRING", {"UTF8_STRING", "what I copied"}}});
    ASSERT_TRUE(copied.owns());

    DesktopDelivery delivery(data, keys);
    delivery.clock.quick_pauses = true;
    auto& host = delivery.host;
    ASSERT_EQ(dynamic_cast<desktop::SimDesktop*>(host->desktop.get()), nullptr) << "the Linux desktop did not start";
    // The program's start turns the desktop's accessibility on; Chromium, started afterwards, is read.
    keep_accessibility_on_for_run(*host);
    AtExit program_ends{[] { give_accessibility_back(); }};

    // The three windows: the entry, xterm running cat into a file, and the plain window.
    test_support::EntryApp entry(MIVO_ENTRY_APP, "Hi:", 3);
    ASSERT_GT(entry.pid, 0);
    auto entry_xid = entry.line();
    ASSERT_TRUE(entry_xid) << "the entry window did not show";
    const auto entry_window = static_cast<xcb_window_t>(std::stoul(*entry_xid));

    const auto out = tmp.path() / "received";
    test_support::XtermCat term(out);
    ASSERT_GT(term.pid, 0) << "xterm could not be started";
    std::optional<desktop::WindowId> xterm_window;
    for (int i = 0; i < 200 && !(xterm_window && std::filesystem::exists(out)); ++i) {
        auto app = dictation::foreground_app_exe(*host->desktop);
        if (app && app->file_name == "xterm") xterm_window = host->desktop->foreground_window();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(xterm_window) << "xterm's window never came in front";
    ASSERT_TRUE(std::filesystem::exists(out)) << "cat never started in xterm";

    {
        std::ofstream page(tmp.path() / "page.html");
        page << "<!doctype html><html><body><textarea id=\"t\" autofocus></textarea></body></html>";
    }
    test_support::Chromium browser(tmp.path(), "file://" + (tmp.path() / "page.html").string());
    ASSERT_GT(browser.pid, 0) << "chromium could not be started";
    const auto port = browser.port();
    ASSERT_TRUE(port) << "chromium gave no debugging port";
    ASSERT_EQ(test_support::evaluate_until(*port, "document.activeElement.id", "t"), "t");
    std::optional<desktop::WindowId> chromium_window;
    for (int i = 0; i < 300 && !chromium_window; ++i) {
        auto app = dictation::foreground_app_exe(*host->desktop);
        if (app && app->file_name == "chromium") chromium_window = host->desktop->foreground_window();
        else std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(chromium_window) << "chromium's window never came in front";

    xcb_connection_t* c = xcb_connect(desk.server.display.c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    AtExit plain_goes{[c] { xcb_disconnect(c); }};
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t plain = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, plain, screen->root, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    const char wm_class[] = "xlogo\0XLogo";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, plain, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wm_class, wm_class);
    xcb_map_window(c, plain);
    xcb_flush(c);

    // Puts a window in front as a pager or a taskbar asks the window manager to, so that the window
    // manager alone moves the focus and names the window in front; then waits until both show it
    // (the entry and Chromium: with their field's focus on the accessibility bus too, as it is long
    // before a person has said a word).
    const xcb_atom_t active = test_support::intern(c, "_NET_ACTIVE_WINDOW");
    auto ask_window_manager = [&](xcb_window_t w) {
        xcb_client_message_event_t ask{};
        ask.response_type = XCB_CLIENT_MESSAGE;
        ask.format = 32;
        ask.window = w;
        ask.type = active;
        ask.data.data32[0] = 2;  // from a pager
        ask.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ask));
        xcb_flush(c);
    };
    auto bring = [&](xcb_window_t w, bool read) {
        for (int i = 0; i < 200; ++i) {
            if (i % 20 == 0) ask_window_manager(w);
            const auto focus = host->desktop->thread_focus(w);
            bool ready = host->desktop->foreground_window() == w && focus && focus->focus_window == w;
            if (ready && read) {
                // A field, not the window's document: Chromium tells of its document's focus first
                // when its window comes in front, and of the textarea's a moment later.
                auto element = host->desktop->accessibility() ? host->desktop->focused_element() : std::nullopt;
                ready = element.has_value() && (element->edit || element->text_edit);
                if (element) host->desktop->release(element->id);
            }
            if (ready) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    test_support::Client reader(desk.server.display);
    auto clipboard_back = [&] {
        std::optional<std::string> clip;
        for (int i = 0; i < 100 && clip != "what I copied"; ++i) {
            if (auto t = test_support::paste(reader, "UTF8_STRING")) clip = t->bytes;
            if (clip != "what I copied") std::this_thread::sleep_for(50ms);
        }
        return clip;
    };
    auto received = [&](const std::string& want) {
        std::string got;
        for (int i = 0; i < 200 && got != want; ++i) {
            got = test_support::read_all(out);
            if (got != want) std::this_thread::sleep_for(50ms);
        }
        return got;
    };
    auto entry_shows = [&](const std::string& text) {
        while (auto line = entry.line(20s))
            if (*line == "text: " + text) return true;
        return false;
    };

    // The entry, xterm, Chromium, the entry, the plain window, and so on: forty dictations, then
    // the plain window once more.
    std::string in_entry = "Hi:", in_xterm, in_chromium;
    enum class To { entry, xterm, chromium, plain };
    int cards = 0;
    const auto run_began = std::chrono::steady_clock::now();
    for (int i = 0; i <= 40; ++i) {
        const bool last = i == 40;
        const To to = last || i % 5 == 4 ? To::plain : std::array{To::entry, To::xterm, To::chromium}[(i - i / 5) % 3];
        const std::string id = "18c9a2e8400-d" + std::to_string(i + 1);
        SCOPED_TRACE(id);
        if (to == To::entry) {
            ASSERT_TRUE(bring(entry_window, true)) << "the entry never had the focus";
            const std::string text = " e" + std::to_string(i);
            const json taken = delivery.deliver(id, text);
            EXPECT_EQ(taken["outcome"], "pasted") << taken.dump();
            EXPECT_EQ(taken["method"], "field_paste") << taken.dump();
            EXPECT_EQ(taken["app"], "mivo_atspi_entry_app") << taken.dump();
            in_entry += text;
            ASSERT_TRUE(entry_shows(in_entry)) << in_entry;
        } else if (to == To::xterm) {
            ASSERT_TRUE(bring(static_cast<xcb_window_t>(*xterm_window), false)) << "xterm never had the focus";
            const std::string text = " x" + std::to_string(i);
            const json taken = delivery.deliver(id, text);
            EXPECT_EQ(taken["outcome"], "pasted") << taken.dump();
            EXPECT_EQ(taken["method"], "proved_paste") << taken.dump();
            EXPECT_EQ(taken["role"], "terminal") << taken.dump();
            in_xterm += text;
            EXPECT_EQ(received(in_xterm), in_xterm);
        } else if (to == To::chromium) {
            ASSERT_TRUE(bring(static_cast<xcb_window_t>(*chromium_window), true)) << "chromium's textarea never had the focus";
            const std::string text = " c" + std::to_string(i);
            const json taken = delivery.deliver(id, text);
            EXPECT_EQ(taken["outcome"], "pasted") << taken.dump();
            EXPECT_EQ(taken["method"], "field_paste") << taken.dump();
            EXPECT_EQ(taken["app"], "chromium") << taken.dump();
            in_chromium += text;
            EXPECT_EQ(test_support::evaluate_until(*port, "document.getElementById('t').value", in_chromium), in_chromium);
        } else {
            ASSERT_TRUE(bring(plain, false)) << "the plain window never had the focus";
            const json card = delivery.deliver(id, "not here");
            EXPECT_EQ(card["outcome"], "card") << card.dump();
            EXPECT_EQ(card["method"], "proved_paste") << card.dump();
            EXPECT_EQ(card["role"], "window") << card.dump();
            EXPECT_EQ(card["app"], nullptr) << card.dump();
            EXPECT_EQ(card["why"], "nothing took the paste in 500 ms") << card.dump();
            ++cards;
        }
    }
    // The person's clipboard came back after the run's last paste (each paste while the one before
    // it still waited to give it back took it over).
    EXPECT_EQ(clipboard_back(), "what I copied");
    const auto run_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - run_began).count();
    EXPECT_EQ(delivery.app().event_texts("main", "mivo://pill-card").size(), static_cast<std::size_t>(cards));
    // xterm and Chromium received nothing of the plain window's dictations.
    EXPECT_EQ(received(in_xterm), in_xterm);
    EXPECT_EQ(test_support::evaluate_until(*port, "document.getElementById('t').value", in_chromium, 1s), in_chromium);
    std::printf("[ long run ] 41 dictations in %lld ms; the test %lld ms from its start\n", static_cast<long long>(run_ms),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
}

}  // namespace
}  // namespace mivo::app
