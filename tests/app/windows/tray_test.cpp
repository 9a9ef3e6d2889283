/*
 * Drives the tray menu and icon through the simulated tray and checks what the application makes
 * of them: the entries, the main window's visibility, the events sent to its page, the halts and
 * the exit code. A choice goes in by its identifier, the event loop is turned, and only then does
 * a test look. What the tray shows of a recording comes from the fixture's flags, which reach the
 * menu once recording_changed is called and the loop has run.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/windows/tray_menu.hpp"
#include "windows_fixture.hpp"

namespace mivo::app::testing {
namespace {

using tray::MenuEntry;

// DeskApp makes the desk but puts up no tray; the tests that need a failed or late setup start
// from DeskApp and build it themselves.
struct TrayApp : DeskApp {
    TrayApp() { EXPECT_TRUE(windows::build_tray(*app, desk().tray_parts()).has_value()); }
    // The loop is turned after the choice so that work left for it is finished before the caller's
    // checks.
    void choose(std::string_view item) {
        tray->choose("mivo", item);
        app->run_pending();
    }
};

TEST(Tray, BuiltWithEightEnglishEntries) {
    TrayApp t;
    auto menu = t.tray->menu("mivo");
    ASSERT_TRUE(menu.has_value());
    std::vector<MenuEntry> want = {
        MenuEntry::item("open", "Open Mivo"),
        MenuEntry::item("record", "New recording"),
        MenuEntry::item("stop", "Stop", false),  // nothing records
        MenuEntry::line(),
        MenuEntry::item("check-updates", "Check for Updates\u2026"),
        MenuEntry::item("report", "Report a Problem\u2026"),
        MenuEntry::line(),
        MenuEntry::item("quit", "Quit"),
    };
    EXPECT_EQ(*menu, want);
    // One ellipsis character and three full stops are both three bytes long, so the bytes
    // themselves are compared: these are U+2026 in UTF-8.
    EXPECT_EQ((*menu)[4].text.substr((*menu)[4].text.size() - 3), "\xE2\x80\xA6");
    // The fixture's icon is 4 by 4 pixels of four bytes each.
    EXPECT_EQ(t.tray->icon("mivo")->width, 4u);
}

// A failed setup must leave nothing behind, so the tray is asked for the entry as well as the
// error for its text.
TEST(Tray, WithoutAnIconSetupFails) {
    DeskApp t;
    windows::TrayParts parts = t.desk().tray_parts();
    parts.icon = {};
    auto st = windows::build_tray(*t.app, parts);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "the app icon, which is also the tray icon");
    EXPECT_FALSE(t.tray->has("mivo"));
}

// Identifiers match exactly: another case, a trailing space or no text at all chooses nothing. The
// shown entries bring main up and, apart from open, tell the page which one it was.
TEST(Tray, MenuChoices) {
    struct Row {
        const char* item;
        bool shows_main;
        std::vector<nlohmann::json> tray_events;
        int halts;
    } rows[] = {
        {"open", true, {}, 0},
        {"record", true, {"record"}, 0},
        {"report", true, {"report"}, 0},
        {"stop", false, {}, 0},  // greyed while nothing records: it cannot be chosen
        {"Open", false, {}, 0},
        {"stop ", false, {}, 0},
        {"", false, {}, 0},
    };
    // A new application for each row, so that events and halts start from none.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.item);
        TrayApp t;
        // Main is hidden first; otherwise its being visible afterwards would prove nothing about
        // the choice.
        ASSERT_TRUE(t.window("main").hide().has_value());
        t.choose(r.item);
        EXPECT_EQ(t.visible("main"), r.shows_main);
        EXPECT_EQ(t.events("main", "mivo://tray"), r.tray_events);
        EXPECT_EQ(t.halts.load(), r.halts);
        EXPECT_FALSE(t.app->exit_code().has_value());
    }
}

TEST(Tray, StopWithARecordingHaltsItAndDoesNotShowMain) {
    TrayApp t;
    t.capture->recording = true;
    // Setting the flag alone leaves the menu as it was. The notice and the turn of the loop after
    // it enable the entry, without which both choices below would be refused.
    t.recording_changed();
    t.app->run_pending();
    ASSERT_TRUE(t.window("main").hide().has_value());
    t.choose("stop");
    t.choose("stop");
    EXPECT_EQ(t.halts.load(), 2);  // halting twice is the capture's own business
    EXPECT_FALSE(t.visible("main"));
    EXPECT_EQ(t.events("main", "mivo://tray"), (std::vector<nlohmann::json>{"stop", "stop"}));
    // The handler itself answers a stop with nothing open all the same.
    TrayApp idle;
    // Called directly, the handler is not held back by the greyed entry: it halts and tells the
    // page with nothing recording. The greying lives in the menu, not in the handler.
    windows::on_tray_menu_event(*idle.app, idle.desk().tray_parts(), "stop");
    EXPECT_EQ(idle.events("main", "mivo://tray"), (std::vector<nlohmann::json>{"stop"}));
    EXPECT_EQ(idle.halts.load(), 1);
}

// "Stop" is greyed while nothing records and follows each start, end and halt of a recording,
// whichever thread tells it, through new words too.
TEST(Tray, StopCanBeChosenOnlyWhileSomethingRecords) {
    // Index 2 holds only while no stopped half is announced at the menu's top, which would push
    // the entry down.
    auto stop_enabled = [](TrayApp& t) { return (*t.tray->menu("mivo"))[2].enabled; };
    TrayApp t;
    EXPECT_FALSE(stop_enabled(t));
    // The callback arrives through watch_recording; calling it while empty would throw.
    ASSERT_TRUE(t.recording_changed);
    t.capture->recording = true;
    // Joined at once, so the notice is over before the check. The entry is still greyed then,
    // which shows that the notice only leaves work for the event loop and does not touch the menu
    // from the other thread.
    std::thread([&] { t.recording_changed(); }).join();  // a command's thread starts a recording
    EXPECT_FALSE(stop_enabled(t));                        // shown by the event loop
    t.app->run_pending();
    EXPECT_TRUE(stop_enabled(t));
    // The words for the two stopped halves are left out here, and the command succeeds without
    // them.
    nlohmann::json words = {{"open", "Öffnen"},  {"record", "Aufnahme"}, {"stop", "Stopp"},
                            {"updates", "Updates…"}, {"report", "Melden…"},  {"quit", "Beenden"}};
    EXPECT_TRUE(t.pumped("main", "tray_words", {{"words", words}}).value.is_null());
    // New words rebuild the texts while the recording runs; the entry must keep its enabled state
    // rather than fall back to the greyed one it was built with.
    EXPECT_EQ((*t.tray->menu("mivo"))[2], MenuEntry::item("stop", "Stopp", true));
    t.choose("stop");
    EXPECT_EQ(t.halts.load(), 1);
    t.capture->recording = false;  // halted, or ended by the page
    t.recording_changed();
    t.app->run_pending();
    EXPECT_FALSE(stop_enabled(t));
    EXPECT_TRUE(t.pumped("main", "tray_words", {{"words", words}}).value.is_null());
    EXPECT_EQ((*t.tray->menu("mivo"))[2], MenuEntry::item("stop", "Stopp", false));
    // Refused again, so the count stays at the one halt from before.
    t.choose("stop");
    EXPECT_EQ(t.halts.load(), 1);
    // A recording already open when the tray is built.
    DeskApp open;
    // Set before the build and never announced: the first menu has to read the state itself
    // instead of waiting for a change.
    open.capture->recording = true;
    ASSERT_TRUE(windows::build_tray(*open.app, open.desk().tray_parts()).has_value());
    EXPECT_TRUE((*open.tray->menu("mivo"))[2].enabled);
}

// While a half of the open recording is down, the menu's top says so, greyed, in the page's words,
// before the eight entries; once the half is back the eight entries are all there is.
TEST(Tray, AHalfThatStoppedIsSaidAtTheMenusTopUntilItIsBack) {
    TrayApp t;
    t.capture->recording = true;
    auto changed = [&] {
        std::thread([&] { t.recording_changed(); }).join();  // the watchdog's thread
        t.app->run_pending();
    };
    changed();
    // A recording with both halves running adds nothing to the menu.
    ASSERT_EQ(t.tray->menu("mivo")->size(), 8u);
    t.mic_down = true;
    changed();
    auto menu = *t.tray->menu("mivo");
    // One notice and one separator before the eight entries make ten, and Stop moves from index 2
    // to 4.
    ASSERT_EQ(menu.size(), 10u);
    EXPECT_EQ(menu[0], MenuEntry::item("mic-stopped", "The microphone stopped delivering sound", false));
    EXPECT_TRUE(menu[1].separator);
    EXPECT_EQ(menu[4], MenuEntry::item("stop", "Stop", true));
    // The page's words replace the English ones, the line included.
    nlohmann::json words = {{"open", "Öffnen"},  {"record", "Aufnahme"}, {"stop", "Stopp"},        {"updates", "Updates…"},
                            {"report", "Melden…"}, {"quit", "Beenden"},   {"micStopped", "Mikro weg"}, {"soundStopped", "Ton weg"}};
    // The words for both halves are given while only the microphone is down. The sound's text is
    // kept and used when that half stops later.
    EXPECT_TRUE(t.pumped("main", "tray_words", {{"words", words}}).value.is_null());
    EXPECT_EQ((*t.tray->menu("mivo"))[0], MenuEntry::item("mic-stopped", "Mikro weg", false));
    t.sound_down = true;
    changed();
    menu = *t.tray->menu("mivo");
    // Two notices share one separator: 2 + 1 + 8 = 11, the microphone first.
    ASSERT_EQ(menu.size(), 11u);
    EXPECT_EQ(menu[1], MenuEntry::item("sound-stopped", "Ton weg", false));
    t.choose("mic-stopped");  // greyed: it cannot be chosen
    EXPECT_EQ(t.events("main", "mivo://tray"), std::vector<nlohmann::json>{});
    t.mic_down = false;
    t.sound_down = false;
    changed();
    // The notices and their separator go together, while the page's words stay in the entries that
    // remain.
    menu = *t.tray->menu("mivo");
    ASSERT_EQ(menu.size(), 8u);
    EXPECT_EQ(menu[0], MenuEntry::item("open", "Öffnen"));
    EXPECT_EQ(menu[2], MenuEntry::item("stop", "Stopp", true));
}

// An event sent before the page listens would be lost, so the first choice is held and shows only
// the window. Taking it with early_take also marks the page as listening, and the next choice is
// sent straight to it.
TEST(Tray, CheckForUpdatesIsHeldUntilThePageAsks) {
    TrayApp t;
    ASSERT_TRUE(t.window("main").hide().has_value());
    t.choose("check-updates");
    EXPECT_TRUE(t.visible("main"));
    EXPECT_TRUE(t.events("main", "mivo://check-updates").empty());
    auto taken = t.pumped("main", "early_take", {{"event", "mivo://check-updates"}});
    // The braces make a list of one payload, so exactly one choice was held.
    EXPECT_EQ(taken.value, (nlohmann::json{""}));
    t.choose("check-updates");
    EXPECT_EQ(t.events("main", "mivo://check-updates"), (std::vector<nlohmann::json>{""}));
}

// With nothing recording, quit ends the application with code 0. During a recording it does not
// exit: main is brought up, even from hidden, and the page is told, so that the decision is made
// there.
TEST(Tray, QuitGoesThroughTheQuitPath) {
    {
        TrayApp t;
        t.choose("quit");
        EXPECT_EQ(t.app->exit_code(), 0);
    }
    {
        TrayApp t;
        t.capture->recording = true;
        ASSERT_TRUE(t.window("main").hide().has_value());
        t.choose("quit");
        EXPECT_FALSE(t.app->exit_code().has_value());
        EXPECT_TRUE(t.visible("main"));
        EXPECT_EQ(t.events("main", "mivo://tray"), (std::vector<nlohmann::json>{"quit-while-recording"}));
    }
}

// Each refused row differs from the accepted first one in a single field, so a failure names the
// field that was ignored.
TEST(Tray, OnlyALeftClickReleasedShowsMain) {
    using tray::ButtonState;
    using tray::IconEvent;
    using tray::IconEventKind;
    using tray::MouseButton;
    struct Row {
        IconEvent e;
        bool shows;
    } rows[] = {
        {{IconEventKind::click, MouseButton::left, ButtonState::up}, true},
        {{IconEventKind::click, MouseButton::left, ButtonState::down}, false},
        {{IconEventKind::click, MouseButton::right, ButtonState::up}, false},
        {{IconEventKind::click, MouseButton::middle, ButtonState::up}, false},
        {{IconEventKind::double_click, MouseButton::left, ButtonState::up}, false},
        {{IconEventKind::enter, MouseButton::left, ButtonState::up}, false},
        {{IconEventKind::move, MouseButton::left, ButtonState::up}, false},
    };
    for (const auto& r : rows) {
        TrayApp t;
        ASSERT_TRUE(t.window("main").hide().has_value());
        t.tray->icon_event("mivo", r.e);
        t.app->run_pending();
        EXPECT_EQ(t.visible("main"), r.shows) << int(r.e.kind) << int(r.e.button) << int(r.e.state);
    }
}

TEST(TrayWords, ReplacesTheTextsOnly) {
    TrayApp t;
    // The page's key for the updates entry is updates, while the menu's identifier is
    // check-updates; the words never supply identifiers.
    nlohmann::json words = {{"open", "Öffnen"},  {"record", "Aufnahme"}, {"stop", "Stopp"},
                            {"updates", "Updates…"}, {"report", "Melden…"},  {"quit", "Beenden"}};
    EXPECT_TRUE(t.pumped("main", "tray_words", {{"words", words}}).value.is_null());
    auto menu = *t.tray->menu("mivo");
    ASSERT_EQ(menu.size(), 8u);
    EXPECT_EQ(menu[0], MenuEntry::item("open", "Öffnen"));
    EXPECT_EQ(menu[4], MenuEntry::item("check-updates", "Updates…"));
    EXPECT_TRUE(menu[3].separator);
    EXPECT_TRUE(menu[6].separator);
    // six empty texts: entries without text, same identifiers and lines
    nlohmann::json empty = {{"open", ""}, {"record", ""}, {"stop", ""}, {"updates", ""}, {"report", ""}, {"quit", ""}};
    // An empty text is a valid word, unlike a missing one.
    EXPECT_TRUE(t.pumped("main", "tray_words", {{"words", empty}}).value.is_null());
    menu = *t.tray->menu("mivo");
    EXPECT_EQ(menu[7], MenuEntry::item("quit", ""));
    EXPECT_TRUE(menu[6].separator);
    // the handler serves the new menu too
    ASSERT_TRUE(t.window("main").hide().has_value());
    // Chosen by identifier although its text is now empty, which shows that the replaced menu is
    // still connected to the handler.
    t.choose("record");
    EXPECT_TRUE(t.visible("main"));
}

TEST(TrayWords, Failures) {
    {
        // The command is registered with the desk, so it can be called before a tray exists and
        // must answer with a failure.
        DeskApp t;  // no tray built
        auto a = t.pumped("main", "tray_words",
                          {{"words", {{"open", "a"}, {"record", "b"}, {"stop", "c"}, {"updates", "d"}, {"report", "e"}, {"quit", "f"}}}});
        ASSERT_EQ(a.kind, shell::Answer::Kind::failure);
        EXPECT_EQ(a.failure, "the tray is not up");
    }
    {
        TrayApp t;
        // Makes the simulated tray refuse the next menu; its text has to reach the page unchanged.
        t.tray->fail_next(1, "the menu would not build");
        auto a = t.pumped("main", "tray_words",
                          {{"words", {{"open", "a"}, {"record", "b"}, {"stop", "c"}, {"updates", "d"}, {"report", "e"}, {"quit", "f"}}}});
        ASSERT_EQ(a.kind, shell::Answer::Kind::failure);
        EXPECT_EQ(a.failure, "the menu would not build");
        EXPECT_EQ((*t.tray->menu("mivo"))[0].text, "Open Mivo");  // the old menu stays
        // One word of the six is refused as a whole: the word that was given is not applied
        // either.
        auto missing = t.pumped("main", "tray_words", {{"words", {{"open", "a"}}}});
        EXPECT_EQ(missing.kind, shell::Answer::Kind::failure);
        EXPECT_EQ((*t.tray->menu("mivo"))[0].text, "Open Mivo");
    }
}

}  // namespace
}  // namespace mivo::app::testing
