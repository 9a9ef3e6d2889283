/*
 * Follows the pill window from pill_shown through placing, resizing, hiding and the pointer watch,
 * on a simulated shell with a clock the test moves. Commands go in through pumped(), and effects
 * are read from the pill's own state, from the simulated window and from the events each page
 * received. Hiding starts a handshake: the page is sent a reset, and a later show waits until the
 * page answers with pill_fresh. Some effects arrive through the event loop, so tests pump until
 * they appear before checking further.
 */
#include <gtest/gtest.h>

#include "app/windows/windows_desktop.hpp"
#include "windows_fixture.hpp"

namespace mivo::app::testing {
namespace {

using windows::PillState;

// Compares one snapshot of the pill's own record. Its visible flag is kept apart from the window's
// real visibility, which tests read with t.visible("pill"), because the two can differ until the
// loop has run.
void expect_state(DeskApp& t, bool wanted, bool resetting, bool visible) {
    PillState s = t.desk().pill.state();
    EXPECT_EQ(s.wanted, wanted);
    EXPECT_EQ(s.resetting, resetting);
    EXPECT_EQ(s.visible, visible);
}

// Counts the resets sent since the DeskApp was made, so expected numbers add up over a test.
std::size_t resets(DeskApp& t) { return t.events("pill", "mivo://pill-reset").size(); }

TEST(Pill, FirstShowBuildsTheWindowHiddenThenShowsIt) {
    DeskApp t;
    // A screen of 1920 x 1080 at scale 1.0 whose usable height ends at 1040, above the bottom of
    // the screen.
    t.sim->set_monitors({monitor(0, 0, 1920, 1080, 1.0, 1040)});
    auto a = t.pumped("main", "pill_shown", {{"on", true}});
    EXPECT_EQ(a.value, true);
    expect_state(t, true, false, true);
    auto c = t.sim->window_config("pill");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->page, "pill.html");
    EXPECT_EQ(c->title, "мив");
    EXPECT_FALSE(c->visible);
    EXPECT_TRUE(c->transparent);
    EXPECT_FALSE(c->decorations);
    EXPECT_TRUE(c->always_on_top);
    // Neither focused nor focusable: showing the pill must leave the keyboard with the program the
    // user is typing in.
    EXPECT_FALSE(c->focused);
    EXPECT_FALSE(c->focusable);
    EXPECT_TRUE(c->skip_taskbar);
    EXPECT_TRUE(c->visible_on_all_workspaces);
    EXPECT_FALSE(c->resizable);
    EXPECT_FALSE(c->shadow);
    EXPECT_TRUE(c->accept_first_mouse);
    // Centred, and 14 above the end of the usable area: x = (1920 - 44) / 2 = 938, y = 1040 - 8 -
    // 14 = 1018.
    EXPECT_EQ(*t.window("pill").position(), (shell::PhysicalPosition{938, 1018}));
    EXPECT_EQ(*t.window("pill").size(), (shell::PhysicalSize{44, 8}));
    EXPECT_TRUE(t.pump_until([&] { return t.visible("pill"); }));  // the show task ran on the loop
    EXPECT_EQ(resets(t), 0u);
    EXPECT_EQ(t.desk().pill.watches(), 1u);
}

TEST(Pill, WithoutAnyMonitorItIsBuiltAtTheOrigin) {
    DeskApp t;
    EXPECT_EQ(t.pumped("main", "pill_shown", {{"on", true}}).value, true);
    // With no monitor there is nothing to centre on, so the smallest pill goes to 0, 0 and the
    // show still succeeds.
    EXPECT_EQ(*t.window("pill").position(), (shell::PhysicalPosition{0, 0}));
    EXPECT_EQ(*t.window("pill").size(), (shell::PhysicalSize{44, 8}));
    // and pill_size changes nothing
    EXPECT_TRUE(t.pumped("pill", "pill_size", {{"width", 200}, {"height", 40}}).value.is_null());
    EXPECT_EQ(*t.window("pill").size(), (shell::PhysicalSize{44, 8}));
}

TEST(Pill, AFailedBuildFailsTheCommandAndTheNextShowTriesAgain) {
    DeskApp t;
    // Just the first build fails; the second show must reach a working build.
    t.sim->fail_next_builds(1);
    auto a = t.pumped("main", "pill_shown", {{"on", true}});
    ASSERT_EQ(a.kind, shell::Answer::Kind::failure);
    EXPECT_EQ(a.failure, "the pill window would not build");
    // The wish to show survives the failure while visible stays false, so the next pill_shown
    // builds again and does not take the pill for one already on screen.
    expect_state(t, true, false, false);
    EXPECT_EQ(t.pumped("main", "pill_shown", {{"on", true}}).value, true);
    expect_state(t, true, false, true);
}

TEST(Pill, StateRowsOfShowHideAndFresh) {
    DeskApp t;
    // off with no window: answers false and only clears `wanted`
    EXPECT_EQ(t.pumped("main", "pill_shown", {{"on", false}}).value, false);
    expect_state(t, false, false, false);
    EXPECT_FALSE(t.app->window("pill").has_value());

    ASSERT_EQ(t.pumped("main", "pill_shown", {{"on", true}}).value, true);
    // The reset count below relies on a pill that is really on screen: a show while hidden would
    // send a reset.
    ASSERT_TRUE(t.pump_until([&] { return t.visible("pill"); }));
    // on while visible: true, no reset
    EXPECT_EQ(t.pumped("main", "pill_shown", {{"on", true}}).value, true);
    EXPECT_EQ(resets(t), 0u);
    // off: hidden, resetting, reset sent, answers false
    EXPECT_EQ(t.pumped("main", "pill_shown", {{"on", false}}).value, false);
    // Hiding leaves the page with old content, so resetting stays true until the page reports
    // pill_fresh.
    expect_state(t, false, true, false);
    EXPECT_FALSE(t.visible("pill"));
    EXPECT_EQ(resets(t), 1u);
    EXPECT_TRUE(t.events("pill", "mivo://pill-reset").back().is_null());
    EXPECT_TRUE(t.events("main", "mivo://pill-reset").empty());  // to the pill only
    // fresh while not wanted: clears resetting, stays hidden
    EXPECT_TRUE(t.pumped("pill", "pill_fresh").value.is_null());
    expect_state(t, false, false, false);
    EXPECT_FALSE(t.visible("pill"));
    // on while hidden, twice: a reset each time, the window is not shown yet
    EXPECT_EQ(t.pumped("main", "pill_shown", {{"on", true}}).value, true);
    EXPECT_EQ(t.pumped("main", "pill_shown", {{"on", true}}).value, true);
    // One reset from hiding plus one from each of the two shows makes three. The command already
    // answers true here, although the window is still hidden.
    EXPECT_EQ(resets(t), 3u);
    expect_state(t, true, true, false);
    EXPECT_FALSE(t.visible("pill"));
    // the page answers with fresh: shown
    EXPECT_TRUE(t.pumped("pill", "pill_fresh").value.is_null());
    // The same pill_fresh that left an unwanted pill hidden now shows it, because wanted is true;
    // it clears resetting in both cases.
    expect_state(t, true, false, true);
    EXPECT_TRUE(t.visible("pill"));
    EXPECT_EQ(t.desk().pill.watches(), 1u);  // one window, one watch
}

// Another program destroys the pill's window: the pill lets it go, and it is built again (shown,
// with the one pointer watch following it) at the next press while the pill is wanted, or at the
// next pill_shown; a press while it is not wanted builds nothing.
TEST(Pill, AWindowDestroyedFromOutsideComesBackAtTheNextPressOrShow) {
    DeskApp t;
    t.sim->set_monitors({monitor(0, 0, 1920, 1080, 1.0, 1040)});
    // Connects the dictation states to the pill; without it a press would build nothing. The
    // desktop object is a temporary, so the listeners must work after it is gone.
    windows::WindowsDesktop().listen_pill_settings(*t.app);
    // Sends a state that must not build a pill, then "opening", the one that counts as a press. It
    // expects no pill window at the start, so call it only after the window was destroyed.
    auto press = [&] {
        ASSERT_TRUE(t.app->emit_text("dictate-state", R"({"state":"listening","at":1})").has_value());
        t.app->run_pending();
        EXPECT_FALSE(t.app->window("pill").has_value()) << "a dictation's later state built a pill";
        ASSERT_TRUE(t.app->emit_text("dictate-state", R"({"state":"opening","at":1,"id":1})").has_value());
        t.app->run_pending();
    };
    ASSERT_EQ(t.pumped("main", "pill_shown", {{"on", true}}).value, true);
    ASSERT_TRUE(t.pump_until([&] { return t.visible("pill"); }));

    t.sim->destroyed_from_outside("pill");
    // The pill learns of the loss through the loop. Waiting for its own record to change keeps the
    // next press from meeting a state that still says visible.
    ASSERT_TRUE(t.pump_until([&] { return !t.desk().pill.state().visible; }));
    EXPECT_FALSE(t.app->window("pill").has_value());
    press();
    EXPECT_TRUE(t.pump_until([&] { return t.visible("pill"); })) << "the press built no pill";
    expect_state(t, true, false, true);

    t.sim->destroyed_from_outside("pill");
    ASSERT_TRUE(t.pump_until([&] { return !t.desk().pill.state().visible; }));
    EXPECT_EQ(t.pumped("main", "pill_shown", {{"on", true}}).value, true);
    EXPECT_TRUE(t.pump_until([&] { return t.visible("pill"); })) << "pill_shown built no pill";
    EXPECT_EQ(t.desk().pill.watches(), 1u);  // the one watch follows the new windows

    EXPECT_EQ(t.pumped("main", "pill_shown", {{"on", false}}).value, false);
    t.sim->destroyed_from_outside("pill");
    // The pill was already hidden, so its visible flag cannot tell when the loss has been handled;
    // the loop is run once instead.
    t.app->run_pending();
    press();
    EXPECT_FALSE(t.app->window("pill").has_value()) << "a press built a pill that is not wanted";
}

TEST(Pill, SizeMovesThenResizesUnderThePointerInPhysicalPixels) {
    DeskApp t;
    // Scale 1.5 with a usable height of 1560 physical pixels, so a mix-up of logical and physical
    // sizes would show in the numbers below.
    t.sim->set_monitors({monitor(0, 0, 2880, 1620, 1.5, 1560)});
    ASSERT_EQ(t.pumped("main", "pill_shown", {{"on", true}}).value, true);
    EXPECT_TRUE(t.pumped("pill", "pill_size", {{"width", 200}, {"height", 40}}).value.is_null());
    // 200 x 40 logical is 300 x 60 physical. x = (2880 - 300) / 2 = 1290, and y = 1560 - 60 - 21 =
    // 1479, where 21 is the gap of 14 times 1.5.
    EXPECT_EQ(*t.window("pill").position(), (shell::PhysicalPosition{1290, 1479}));
    EXPECT_EQ(*t.window("pill").size(), (shell::PhysicalSize{300, 60}));
    // clamped: 10 x 1000 asks for 44 x 560
    EXPECT_TRUE(t.pumped("pill", "pill_size", {{"width", 10}, {"height", 1000}}).value.is_null());
    // The limits apply before scaling: 44 x 1.5 = 66 and 560 x 1.5 = 840.
    EXPECT_EQ(*t.window("pill").size(), (shell::PhysicalSize{66, 840}));
    // it acts on the calling window
    EXPECT_TRUE(t.pumped("main", "pill_size", {{"width", 200}, {"height", 40}}).value.is_null());
    EXPECT_EQ(*t.window("main").size(), (shell::PhysicalSize{300, 60}));
    // a text is refused by the argument reader
    auto bad = t.pumped("pill", "pill_size", {{"width", "wide"}, {"height", 40}});
    EXPECT_EQ(bad.kind, shell::Answer::Kind::failure);
}

TEST(Pill, PointerWatchTellsThePillPageOnly) {
    DeskApp t;
    t.sim->set_monitors({monitor(0, 0, 1920, 1080, 1.0, 1040)});
    t.sim->set_cursor(shell::PhysicalPosition{950, 1020});
    ASSERT_EQ(t.pumped("main", "pill_shown", {{"on", true}}).value, true);
    ASSERT_TRUE(t.clock.await_waiters(2));  // the watch and the placement worker
    // One sampling period. Both waiters must be in place first, so that this step ends a wait that
    // has already begun.
    t.clock.advance(std::chrono::milliseconds(50));
    ASSERT_TRUE(t.pump_until([&] { return !t.events("pill", "mivo://pill-pointer").empty(); }));
    auto got = t.events("pill", "mivo://pill-pointer");
    // The position counts from the pill's top left corner: 950 - 938 = 12 and 1020 - 1018 = 2.
    EXPECT_EQ(got.front(), (nlohmann::json{{"x", 12.0}, {"y", 2.0}}));
    EXPECT_TRUE(t.events("main", "mivo://pill-pointer").empty());
    // hidden while the pointer is over it: null at the next sample
    ASSERT_EQ(t.pumped("main", "pill_shown", {{"on", false}}).value, false);
    ASSERT_TRUE(t.clock.await_waiters(2));
    t.clock.advance(std::chrono::milliseconds(50));
    // Exactly two events: the resting pointer adds no further position, so the second can only
    // come from hiding.
    ASSERT_TRUE(t.pump_until([&] { return t.events("pill", "mivo://pill-pointer").size() == 2; }));
    EXPECT_TRUE(t.events("pill", "mivo://pill-pointer").back().is_null());
}

TEST(PillShortcuts, RecordShowsMainAndTellsOnlyMain) {
    DeskApp t;
    // Main starts hidden, so its being visible afterwards is the command's doing.
    ASSERT_TRUE(t.window("main").hide().has_value());
    ASSERT_EQ(t.pumped("main", "pill_shown", {{"on", true}}).value, true);
    EXPECT_TRUE(t.pumped("pill", "pill_record").value.is_null());
    EXPECT_TRUE(t.visible("main"));
    EXPECT_EQ(t.events("main", "mivo://tray"), (std::vector<nlohmann::json>{"record"}));
    EXPECT_TRUE(t.events("pill", "mivo://tray").empty());
    ASSERT_TRUE(t.window("main").hide().has_value());
    EXPECT_TRUE(t.pumped("pill", "pill_open").value.is_null());
    EXPECT_TRUE(t.visible("main"));
    // Still the one event from pill_record: pill_open shows main but sends nothing to its page.
    EXPECT_EQ(t.events("main", "mivo://tray").size(), 1u);
}

TEST(PillShortcuts, RecordWithoutAMainWindowStillAnswers) {
    DeskApp t;
    ASSERT_EQ(t.pumped("main", "pill_shown", {{"on", true}}).value, true);
    ASSERT_TRUE(t.window("main").destroy().has_value());
    // The command answers null as usual with main gone, and the event is not sent to the pill in
    // its place.
    EXPECT_TRUE(t.pumped("pill", "pill_record").value.is_null());
    EXPECT_TRUE(t.events("pill", "mivo://tray").empty());
}

}  // namespace
}  // namespace mivo::app::testing
