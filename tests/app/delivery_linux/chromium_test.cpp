// A dictation delivered into Chromium, the browser people type in most, on a desktop as it comes:
// Xvfb with a window manager, a session bus and the accessibility bus with its switch off, no
// screen reader. A Chromium already running before the program's start never joins the bus, so
// nothing can be read of its focus: the paste goes to its window and counts only once the browser
// itself asks for the text as a field's take makes it ask. Its textarea takes the dictation, before
// that start and after it; a button or the page's body with the focus keeps the card and the page
// as it was, in a page that listens to its paste events too, in a normal window and in an --app
// one of another class (as an application built on Chromium's engine), also beside a clipboard
// manager that asks every new clipboard for its text. The program's start keeps the desktop's accessibility on
// for its run, Chromium is started afterwards with a page whose textarea has the focus, and
// `dictation_deliver` is called through the dispatcher as the page calls it. The fields' values are
// read over Chromium's remote debugging port; a line field and an editable region take a dictation
// too. A button with the focus keeps the card; the program's end turns the switch off.
#include <gtest/gtest.h>

// Ours first: Xlib defines Status as a macro.
#include "app/accessibility_for_run.hpp"
#include "app/delivery_desktop.hpp"
#include "dictation/delivery/accessibility_keep.hpp"
#include "dictation/delivery/commands.hpp"
#include "dictation/delivery/focus_reading.hpp"
#include "platform/desktop/atspi/accessibility_switch.hpp"
#include "platform/desktop/sim/sim_desktop.hpp"
#include "platform/input/linux/x11_input.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/support/chromium_page.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_clipboard_clients.hpp"
#include "tests/support/x_session.hpp"
#include "tests/app/delivery_linux/delivery_scaffold.hpp"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace mivo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AtExit;
using testing::DesktopDelivery;
using test_support::Chromium;
using test_support::evaluate_until;

std::optional<bool> switch_on() {
    auto state = desktop::make_linux_accessibility_switch()->state();
    if (!state) return std::nullopt;
    return state->on;
}

TEST(DeliveryIntoChromium, ADictationIsPastedIntoTheFocusedTextareaAndAButtonKeepsTheCard) {
    testing::DeliveryDesk desk;
    if (!desk.missing.empty()) GTEST_SKIP() << desk.missing;
    testing::accessibility_as_it_comes();
    // The desktop as it comes: the accessibility switch off, no screen reader.
    std::optional<bool> on;
    for (int i = 0; i < 100 && !on; ++i) {
        on = switch_on();
        if (!on) std::this_thread::sleep_for(100ms);
    }
    if (!on) GTEST_SKIP() << "no accessibility bus";
    ASSERT_FALSE(*on);

    test_support::TempDir tmp;
    const auto data = tmp.path() / "data";
    std::filesystem::create_directories(data);
    const auto keys = input::open_x11_input();

    test_support::Owner owner(desk.server.display, {{"UTF8_STRING", {"UTF8_STRING", "what I copied"}}});
    ASSERT_TRUE(owner.owns());

    DesktopDelivery delivery(data, keys);
    auto& host = delivery.host;
    ASSERT_EQ(dynamic_cast<desktop::SimDesktop*>(host->desktop.get()), nullptr) << "the Linux desktop did not start";

    auto chromium_in_front = [&] {
        for (int i = 0; i < 300; ++i) {
            auto app = dictation::foreground_app_exe(*host->desktop);
            if (app && app->file_name == "chromium") return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    {
        std::ofstream page(tmp.path() / "page.html");
        page << "<!doctype html><html><body><p>Notes</p><textarea id=\"t\" autofocus></textarea>"
                "<input id=\"i\"><div id=\"c\" contenteditable=\"true\"></div><button id=\"b\">Send</button></body></html>";
    }
    auto deliver = [&](const std::string& id, const std::string& text) { return delivery.deliver(id, text); };

    AtExit program_ends{[] { give_accessibility_back(); }};  // however the test ends
    // The person's clipboard comes back once the browser has handled the paste.
    test_support::Client reader(desk.server.display);
    auto clipboard_back = [&] {
        std::optional<std::string> clip;
        for (int i = 0; i < 300 && clip != "what I copied"; ++i) {
            if (auto t = test_support::paste(reader, "UTF8_STRING")) clip = t->bytes;
            if (clip != "what I copied") std::this_thread::sleep_for(100ms);
        }
        return clip;
    };
    auto proved = [&](const std::string& id, const std::string& text) {
        const json taken = deliver(id, text);
        EXPECT_EQ(taken["outcome"], "pasted") << id << " " << taken.dump();
        EXPECT_EQ(taken["method"], "proved_paste") << taken.dump();
        EXPECT_EQ(taken["role"], "window") << taken.dump();
    };
    auto unproved = [&](const std::string& id, const std::string& text) {
        const json card = deliver(id, text);
        EXPECT_EQ(card["outcome"], "card") << id << " " << card.dump();
        EXPECT_EQ(card["method"], "proved_paste") << card.dump();
        EXPECT_EQ(card["why"], "nothing took the paste in 500 ms") << card.dump();
    };
    auto focus_on = [&](int port, const std::string& element) {
        const std::string expression = element == "body" ? "document.activeElement.blur(), document.activeElement.tagName.toLowerCase()"
                                                         : "document.getElementById('" + element + "').focus(), document.activeElement.id";
        return evaluate_until(port, expression, element) == element;
    };
    auto caret_at_end = [&](int port) {
        return evaluate_until(port, "(t => (t.focus(), t.selectionStart = t.value.length, document.activeElement.id))(document.getElementById('t'))", "t") == "t";
    };
    // The page listens to its paste events and reads the text in them: the browser reads it once
    // more for the listener, whatever has the focus.
    auto listen_to_pastes = [&](int port) {
        return evaluate_until(port, "window.heard = []; document.addEventListener('paste', e => heard.push(e.clipboardData.getData('text')), true); 'listening'", "listening") == "listening";
    };
    // A button or the page's body with the focus takes no text, in a page that listens to its paste
    // events or not: the card, and the page keeps what it had.
    auto nothing_takes = [&](int port, int id, const std::string& kept) {
        for (const std::string element : {"b", "body"}) {
            ASSERT_TRUE(focus_on(port, element));
            unproved("18c9a2e8400-d" + std::to_string(id++), "not here");
            EXPECT_EQ(evaluate_until(port, "document.getElementById('t').value", kept, 1s), kept) << element;
            EXPECT_EQ(evaluate_until(port, "document.getElementById('i').value", "", 1s), "") << element;
            EXPECT_EQ(clipboard_back(), "what I copied") << element;
        }
    };

    // The same page in a window of its own (--app), started before the program, whose windows say
    // they belong to another class than Chromium's, as an application built on its engine (Electron)
    // does: the same.
    {
        Chromium app_window(tmp.path() / "app", "file://" + (tmp.path() / "page.html").string(), true, "Notes");
        ASSERT_GT(app_window.pid, 0) << "chromium could not be started";
        const auto port = app_window.port();
        ASSERT_TRUE(port) << "chromium gave no debugging port";
        ASSERT_EQ(evaluate_until(*port, "document.activeElement.id", "t"), "t");
        ASSERT_TRUE(chromium_in_front()) << "chromium's window never came in front";
        proved("18c9a2e8400-d21", "one");
        EXPECT_EQ(evaluate_until(*port, "document.getElementById('t').value", "one"), "one");
        EXPECT_EQ(clipboard_back(), "what I copied");
        nothing_takes(*port, 22, "one");
        ASSERT_TRUE(listen_to_pastes(*port));
        nothing_takes(*port, 24, "one");
        ASSERT_TRUE(caret_at_end(*port));
        proved("18c9a2e8400-d26", " two");
        EXPECT_EQ(evaluate_until(*port, "document.getElementById('t').value", "one two"), "one two");
        EXPECT_EQ(evaluate_until(*port, "heard.length", 3), 3);  // the listener saw every paste
        EXPECT_EQ(clipboard_back(), "what I copied");
    }

    // A browser already running before the program started, while the switch was off, never joins
    // the accessibility bus in that run, and nothing the program can do wakes it: its paste is
    // proved by the browser's own asking for the text, before the program's start and after it.
    {
        Chromium before(tmp.path() / "before", "file://" + (tmp.path() / "page.html").string());
        ASSERT_GT(before.pid, 0) << "chromium could not be started";
        const auto early_port = before.port();
        ASSERT_TRUE(early_port) << "chromium gave no debugging port";
        ASSERT_EQ(evaluate_until(*early_port, "document.activeElement.id", "t"), "t");
        ASSERT_TRUE(chromium_in_front()) << "chromium's window never came in front";
        auto value = [&](const std::string& want, std::chrono::seconds limit = 10s) {
            return evaluate_until(*early_port, "document.getElementById('t').value", want, limit);
        };
        proved("18c9a2e8400-d5", "we met");
        EXPECT_EQ(value("we met"), "we met");
        EXPECT_EQ(clipboard_back(), "what I copied");
        keep_accessibility_on_for_run(*host);  // the program's start
        for (int i = 0; i < 100 && switch_on() != true; ++i) std::this_thread::sleep_for(100ms);
        proved("18c9a2e8400-d6", " in paris");
        EXPECT_EQ(value("we met in paris"), "we met in paris");
        EXPECT_EQ(clipboard_back(), "what I copied");

        // A button takes no text: the browser asks for it only for the page's paste event, and the
        // card comes; the page keeps what it had.
        ASSERT_EQ(evaluate_until(*early_port, "document.getElementById('b').focus(), document.activeElement.id", "b"), "b");
        unproved("18c9a2e8400-d7", "not here");
        EXPECT_EQ(value("we met in paris", 1s), "we met in paris");
        EXPECT_EQ(clipboard_back(), "what I copied");
        // The body, and both again in a page that listens to its paste events; a field still takes
        // a dictation there.
        ASSERT_TRUE(focus_on(*early_port, "body"));
        unproved("18c9a2e8400-d31", "not here");
        EXPECT_EQ(value("we met in paris", 1s), "we met in paris");
        ASSERT_TRUE(listen_to_pastes(*early_port));
        nothing_takes(*early_port, 32, "we met in paris");
        ASSERT_TRUE(caret_at_end(*early_port));
        proved("18c9a2e8400-d34", " and rome");
        EXPECT_EQ(value("we met in paris and rome"), "we met in paris and rome");
        EXPECT_EQ(clipboard_back(), "what I copied");
        ASSERT_TRUE(focus_on(*early_port, "b"));

        // A clipboard manager beside it takes a copy of every new clipboard, a dictated text too: its
        // asking proves nothing, and the textarea still takes a dictation.
        test_support::History manager(desk.server.display, false);
        unproved("18c9a2e8400-d8", "nor here");
        EXPECT_TRUE(manager.looked_at(1));
        const auto kept = manager.kept();
        EXPECT_NE(std::find(kept.begin(), kept.end(), "nor here"), kept.end()) << "the manager never asked for the text";
        EXPECT_EQ(value("we met in paris and rome", 1s), "we met in paris and rome");
        ASSERT_TRUE(caret_at_end(*early_port));
        proved("18c9a2e8400-d9", " again");
        EXPECT_EQ(value("we met in paris and rome again"), "we met in paris and rome again");
        EXPECT_EQ(clipboard_back(), "what I copied");

        // The journal says which it was.
        std::ifstream journal(data / "dictations.jsonl");
        const std::string lines((std::istreambuf_iterator<char>(journal)), std::istreambuf_iterator<char>());
        auto times = [&](const std::string& part) {
            int n = 0;
            for (auto at = lines.find(part); at != std::string::npos; at = lines.find(part, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(times(R"("outcome":"proved_paste"})"), 6) << lines;
        EXPECT_EQ(times(R"("outcome":"card","why":"nothing took the paste in 500 ms"})"), 9) << lines;
    }

    for (int i = 0; i < 100 && switch_on() != true; ++i) std::this_thread::sleep_for(100ms);

    // The person starts the browser on a page with a textarea in focus.
    Chromium browser(tmp.path(), "file://" + (tmp.path() / "page.html").string());
    ASSERT_GT(browser.pid, 0) << "chromium could not be started";
    const auto port = browser.port();
    ASSERT_TRUE(port) << "chromium gave no debugging port";
    ASSERT_EQ(evaluate_until(*port, "document.activeElement.id", "t"), "t");
    ASSERT_TRUE(chromium_in_front()) << "chromium's window never came in front";

    const json pasted = deliver("18c9a2e8400-d1", "we met in paris");
    EXPECT_EQ(pasted["outcome"], "pasted") << pasted.dump();
    EXPECT_EQ(pasted["method"], "field_paste");
    EXPECT_EQ(pasted["app"], "chromium");
    EXPECT_EQ(evaluate_until(*port, "document.getElementById('t').value", "we met in paris"), "we met in paris");

    EXPECT_EQ(clipboard_back(), "what I copied");

    // The page moves its focus; the browser's accessibility tree follows a moment later, as it does
    // long before a person has said a word. Waits until the focused field it shows holds `text`
    // (none: until it shows no text field in focus).
    auto tree_shows = [&](const std::optional<std::string>& text) {
        for (int i = 0; i < 200; ++i) {
            auto context = dictation::read_focus_context(*host->desktop, delivery.clock);
            if ((context ? std::optional<std::string>(context->text) : std::nullopt) == text) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };

    // A line field and an editable region take it too.
    ASSERT_EQ(evaluate_until(*port, "document.getElementById('i').focus(), document.activeElement.id", "i"), "i");
    ASSERT_TRUE(tree_shows(""));
    EXPECT_EQ(deliver("18c9a2e8400-d3", "a subject")["outcome"], "pasted");
    EXPECT_EQ(evaluate_until(*port, "document.getElementById('i').value", "a subject"), "a subject");
    ASSERT_EQ(evaluate_until(*port, "document.getElementById('c').focus(), document.activeElement.id", "c"), "c");
    ASSERT_TRUE(tree_shows(""));
    EXPECT_EQ(deliver("18c9a2e8400-d4", "dear all")["outcome"], "pasted");
    EXPECT_EQ(evaluate_until(*port, "document.getElementById('c').textContent", "dear all"), "dear all");

    // A button takes no text: the card, and the textarea keeps what it had.
    ASSERT_EQ(evaluate_until(*port, "document.getElementById('b').focus(), document.activeElement.id", "b"), "b");
    ASSERT_TRUE(tree_shows(std::nullopt));
    const json card = deliver("18c9a2e8400-d2", "and then");
    EXPECT_EQ(card["outcome"], "card") << card.dump();
    EXPECT_EQ(card["method"], "none");
    EXPECT_EQ(card["why"], "focus is push button (chromium), not a text field") << card.dump();
    EXPECT_EQ(delivery.app().event_texts("main", "mivo://pill-card").size(), 10u);
    EXPECT_EQ(evaluate_until(*port, "document.getElementById('t').value", "we met in paris", 1s), "we met in paris");  // the later browser's page
    EXPECT_EQ(evaluate_until(*port, "document.getElementById('i').value", "a subject", 1s), "a subject");
    EXPECT_EQ(evaluate_until(*port, "document.getElementById('c').textContent", "dear all", 1s), "dear all");

    // The program's end gives the switch back as it was.
    give_accessibility_back();
    EXPECT_EQ(switch_on(), false);
    EXPECT_FALSE(std::filesystem::exists(data / dictation::kAccessibilityMark));
}

}  // namespace
}  // namespace mivo::app
