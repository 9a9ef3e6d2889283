/*
 * Drives the call card and helper windows through their commands on a simulated desktop, then
 * compares the answers, the window state and the events sent to the main window. Each test builds
 * its own DeskApp, so card labels start again at card-0. Showing a card builds a window and
 * records it as the current card; the subject, answer and hide commands are judged against that
 * record. A window may close later than the answer that caused it, so the tests pump until it is
 * gone.
 */
#include <gtest/gtest.h>

#include "windows_fixture.hpp"

namespace mivo::app::testing {
namespace {

// The nested braces become a JSON object, so card("a") gives id "a", title "Standup" and appName
// "Zoom". The key is appName only on the way in; subjects and events carry the same value as app.
nlohmann::json card(const char* id, const char* title = "Standup", const char* app = "Zoom") {
    return {{"id", id}, {"title", title}, {"appName", app}};
}

// A label number is spent when a build is tried, not when it succeeds: a gets card-0, the failed b
// uses up card-1, and c becomes card-2.
TEST(CallCard, LabelsCountUpAndAFailedBuildUsesItsNumberUp) {
    DeskApp t;
    // The expected position follows from this monitor divided by its scale of 1.5. The right edge
    // (960 + 960) / 1.5 = 1280, less the card width 404, gives x 876; the top 30 / 1.5 gives y 20.
    t.sim->set_monitors({monitor(960, 30, 960, 1050, 1.5)});
    EXPECT_EQ(t.pumped("main", "show_call_card", card("a")).value, true);
    EXPECT_TRUE(t.app->window("card-0").has_value());
    auto c = t.sim->window_config("card-0");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->page, "card.html");
    EXPECT_EQ(c->title, "мив");
    EXPECT_DOUBLE_EQ(c->position->x, 876);
    EXPECT_DOUBLE_EQ(c->position->y, 20);
    EXPECT_DOUBLE_EQ(c->inner_size->width, 404);
    EXPECT_DOUBLE_EQ(c->inner_size->height, 160);
    EXPECT_TRUE(c->visible);
    EXPECT_FALSE(c->focused);
    EXPECT_TRUE(c->transparent);
    EXPECT_FALSE(c->decorations);
    EXPECT_TRUE(c->skip_taskbar);

    t.sim->fail_next_builds(1);
    EXPECT_EQ(t.pumped("main", "show_call_card", card("b")).value, false);
    EXPECT_EQ(t.desk().cards.current()->label, "card-0");  // the old card stays shown and recorded
    // Runs whatever the failed show may have queued, so a mistaken close of card-0 would be
    // noticed by the check that follows.
    t.app->run_pending();
    EXPECT_TRUE(t.app->window("card-0").has_value());

    EXPECT_EQ(t.pumped("main", "show_call_card", card("c")).value, true);
    EXPECT_EQ(t.desk().cards.current()->label, "card-2");
    EXPECT_TRUE(t.pump_until([&] { return !t.app->window("card-0").has_value(); }));  // closed after the new one
}

// Cards are not merged by id. The second show with the same id still builds card-1, and card-0
// goes away as with any replacement.
TEST(CallCard, TheSameIdTwiceGivesTwoWindowsInTurn) {
    DeskApp t;
    EXPECT_EQ(t.pumped("main", "show_call_card", card("same")).value, true);
    EXPECT_EQ(t.pumped("main", "show_call_card", card("same")).value, true);
    EXPECT_TRUE(t.app->window("card-1").has_value());
    EXPECT_TRUE(t.pump_until([&] { return !t.app->window("card-0").has_value(); }));
    auto c = *t.sim->window_config("card-1");
    EXPECT_DOUBLE_EQ(c.position->x, 0);  // no monitor: the origin
    EXPECT_DOUBLE_EQ(c.position->y, 0);
}

// The answer depends on which window asks: its label must be that of the current card, so main
// gets null even while a card is up.
TEST(CallCard, SubjectOnlyForTheCurrentCardsWindow) {
    DeskApp t;
    ASSERT_EQ(t.pumped("main", "show_call_card", card("x", "Weekly", "Teams")).value, true);
    auto a = t.pumped("card-0", "card_subject");
    EXPECT_EQ(a.text, R"({"id":"x","title":"Weekly","app":"Teams"})");
    EXPECT_TRUE(t.pumped("main", "card_subject").value.is_null());
    // a replaced card that is still closing gets null
    ASSERT_EQ(t.pumped("main", "show_call_card", card("y")).value, true);
    // Asks the card record directly, which works whether or not the card-0 window still exists at
    // this point.
    EXPECT_FALSE(t.desk().cards.subject("card-0").has_value());
    EXPECT_EQ(t.pumped("card-1", "card_subject").value.at("id"), "y");
}

TEST(CallCard, AnswersForAnotherIdChangeNothing) {
    DeskApp t;
    ASSERT_EQ(t.pumped("main", "show_call_card", card("x")).value, true);
    // Main starts hidden because "record" would show it for a matching id. If it stays hidden, the
    // id was checked before the action took effect.
    ASSERT_TRUE(t.window("main").hide().has_value());
    EXPECT_TRUE(t.pumped("card-0", "card_answer", {{"action", "record"}, {"id", "other"}}).value.is_null());
    EXPECT_TRUE(t.pumped("main", "hide_call_card", {{"id", "other"}}).value.is_null());
    EXPECT_TRUE(t.app->window("card-0").has_value());
    EXPECT_TRUE(t.events("main", "mivo://card").empty());
    EXPECT_FALSE(t.visible("main"));
    EXPECT_EQ(t.desk().cards.current()->id, "x");
}

// Actions are compared exactly, so "Open" and "recording" do not count as "open" and "record". An
// unknown action still closes the card and is passed on to main; it just doesn't bring main up.
TEST(CallCard, AnswerClosesTheCardAndTellsMain) {
    struct Row {
        const char* action;
        bool shows_main;
    } rows[] = {{"open", true}, {"record", true}, {"mute", false}, {"expire", false}, {"Open", false},
                {"recording", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.action);
        DeskApp t;
        ASSERT_EQ(t.pumped("main", "show_call_card", card("x", "Standup", "Meet")).value, true);
        // Without hiding main first, the rows that expect it to be shown would pass even if the
        // answer did nothing.
        ASSERT_TRUE(t.window("main").hide().has_value());
        EXPECT_TRUE(t.pumped("card-0", "card_answer", {{"action", r.action}, {"id", "x"}}).value.is_null());
        EXPECT_EQ(t.visible("main"), r.shows_main);
        auto sent = t.event_texts("main", "mivo://card");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], std::string(R"({"id":"x","action":")") + r.action + R"(","app":"Meet"})");
        EXPECT_TRUE(t.events("card-0", "mivo://card").empty());
        EXPECT_TRUE(t.pump_until([&] { return !t.app->window("card-0").has_value(); }));
        EXPECT_FALSE(t.desk().cards.current().has_value());
        // a second answer finds no card
        EXPECT_TRUE(t.pumped("main", "card_answer", {{"action", r.action}, {"id", "x"}}).value.is_null());
        // The count covers the events of both answers, so it stays at 1 only if the second one
        // sent nothing.
        EXPECT_EQ(t.events("main", "mivo://card").size(), 1u);
    }
}

// Unlike an answer, hiding closes the card silently: main receives no event.
TEST(CallCard, HideClosesTheShownCard) {
    DeskApp t;
    ASSERT_EQ(t.pumped("main", "show_call_card", card("x")).value, true);
    EXPECT_TRUE(t.pumped("main", "hide_call_card", {{"id", "x"}}).value.is_null());
    EXPECT_TRUE(t.pump_until([&] { return !t.app->window("card-0").has_value(); }));
    EXPECT_FALSE(t.desk().cards.current().has_value());
    EXPECT_TRUE(t.events("main", "mivo://card").empty());
}

// The asked height is held between 48 and 640, so 20 becomes 48, 1000 becomes 640 and 200 passes
// unchanged.
TEST(CallCard, HeightIsFittedOnTheCallingWindowWithWidth404) {
    struct Row {
        double asked;
        std::uint32_t h;
    } rows[] = {{20, 48}, {1000, 640}, {200, 200}};
    DeskApp t;
    ASSERT_EQ(t.pumped("main", "show_call_card", card("x")).value, true);
    for (const auto& r : rows) {
        EXPECT_TRUE(t.pumped("card-0", "card_height", {{"height", r.asked}}).value.is_null());
        EXPECT_EQ(*t.window("card-0").size(), (shell::PhysicalSize{404, r.h})) << r.asked;
    }
    // whichever window calls it, card or not
    EXPECT_TRUE(t.pumped("main", "card_height", {{"height", 300}}).value.is_null());
    EXPECT_EQ(*t.window("main").size(), (shell::PhysicalSize{404, 300}));
}

TEST(HelperCommands, HeightCloseTileAndSubject) {
    DeskApp t;
    // Built directly with nothing but a label, so the helper commands must work without any show
    // command having run first.
    shell::WindowConfig helper;
    helper.label = "helper-1";
    ASSERT_TRUE(t.app->build_window(helper).has_value());
    struct Row {
        double asked;
        std::uint32_t h;
    } rows[] = {{10, 60}, {1000, 320}, {123.4, 123}, {-7, 60}, {250, 250}};
    // Heights are held between 60 and 320 and lose their fraction: 123.4 gives 123. The negative
    // row must end at 60 and not wrap round to a huge unsigned height.
    for (const auto& r : rows) {
        EXPECT_TRUE(t.pumped("helper-1", "helper_height", {{"height", r.asked}}).value.is_null());
        EXPECT_TRUE(t.pump_until([&] { return *t.window("helper-1").size() == shell::PhysicalSize{440, r.h}; }))
            << r.asked;
    }
    // whichever window calls it, helper or not
    EXPECT_TRUE(t.pumped("main", "helper_height", {{"height", 100}}).value.is_null());
    EXPECT_TRUE(t.pump_until([&] { return *t.window("main").size() == shell::PhysicalSize{440, 100}; }));
    EXPECT_TRUE(t.pumped("helper-1", "helper_subject").value.is_null());
    EXPECT_TRUE(t.pumped("main", "helper_subject").value.is_null());
    // Taken beforehand because helper_tile accepts its arguments but must leave the window where
    // it is.
    auto before = *t.window("helper-1").position();
    EXPECT_TRUE(
        t.pumped("helper-1", "helper_tile", {{"x", 1}, {"y", 2}, {"w", 3}, {"h", 4}}).value.is_null());
    EXPECT_EQ(*t.window("helper-1").position(), before);
    // Arguments are still read although the tile has no effect, so leaving out w is a failure
    // naming the argument, not a null answer.
    auto missing = t.pumped("helper-1", "helper_tile", {{"x", 1}, {"y", 2}, {"h", 4}});
    ASSERT_EQ(missing.kind, shell::Answer::Kind::failure);
    EXPECT_NE(missing.failure.find("invalid args `w` for command `helper_tile`"), std::string::npos);
    // main only hides; any other window closes for good
    EXPECT_TRUE(t.pumped("main", "helper_close").value.is_null());
    EXPECT_TRUE(t.pump_until([&] { return !t.visible("main"); }));
    // A destroyed window would not be visible either, so main must also still be found.
    EXPECT_TRUE(t.app->window("main").has_value());
    EXPECT_TRUE(t.pumped("helper-1", "helper_close").value.is_null());
    EXPECT_TRUE(t.pump_until([&] { return !t.app->window("helper-1").has_value(); }));
}

}  // namespace
}  // namespace mivo::app::testing
