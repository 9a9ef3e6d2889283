// Start-up events held until the pages take them; launch links and second launches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/launch_links.hpp"
#include "app/second_copy.hpp"
#include "tests/app/app_fixture.hpp"

namespace mivo::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SimApp;

// Follows start-up events from the launch arguments to the pages. is_launch_link picks the links
// out of the arguments, take_launch_link and on_second_copy turn them into named events, and
// Early, kept as state of the app, holds these until early_take asks for the name. Taking a name
// also marks it as wanted, and from then on its events go straight to the pages. The order of
// emitting and taking therefore decides where an event ends up.
TEST(LaunchLink, ByteRules) {
    struct Case {
        std::string text;
        bool link;
    } cases[] = {
        {"mivo:join", true},       {"MIVO:join?id=7", true}, {"Mivo://open", true}, {"mivo:", false},
        {"mivo", false},           {"mivo/x", false},        {"mivo:\xC3\xA9", true},  // byte 5 starts "é"
        {"mivi:x", false},         {"", false},              {" mivo:x", false},
        {"mivo\xC3\xA9x", false},  // byte 4 is not ':'
        {std::string("mivo:") + "\x80", false},  // byte 5 continues a character
    };
    // A link is "mivo" in any case, a colon and at least one more byte that starts a character.
    // "mivo:" has five bytes and fails for want of a sixth.
    for (auto& c : cases) EXPECT_EQ(is_launch_link(c.text), c.link) << c.text;
}

TEST(Early, HoldsEightInAllAndTakesOneNameOldestFirst) {
    Early e;
    // False means the caller must not emit. These 3 and the 5 below fill the limit of 8, which all
    // names share.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(e.hold_or_release("mivo://check-updates", ""));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(e.hold_or_release("mivo://opened", "mivo:" + std::to_string(i)));
    EXPECT_FALSE(e.hold_or_release("mivo://opened", "mivo:lost"));  // the ninth is dropped
    EXPECT_EQ(e.held_count(), 8u);
    EXPECT_THAT(e.take("mivo://opened"), ElementsAre("mivo:0", "mivo:1", "mivo:2", "mivo:3", "mivo:4"));
    EXPECT_EQ(e.held_count(), 3u);  // the other name stays held
    // Taking empties the name, so no event is handed out twice.
    EXPECT_THAT(e.take("mivo://opened"), IsEmpty());
    EXPECT_TRUE(e.hold_or_release("mivo://opened", "mivo:later"));  // wanted now: emit at once
    EXPECT_THAT(e.take("mivo://check-updates"), ElementsAre("", "", ""));
    EXPECT_THAT(e.take("never-emitted"), IsEmpty());
    // The take above found nothing, yet it was enough to mark the name as wanted.
    EXPECT_TRUE(e.hold_or_release("never-emitted", "x"));
}

TEST(Early, LaunchLinksAreHeldThenTakenThroughTheCommand) {
    SimApp s;
    // Hidden first, so that being visible later shows that the link brought the window up.
    ASSERT_TRUE(s.window("main").hide().has_value());
    // "--verbose" is passed over. The two links keep their order and their spelling.
    take_launch_link(*s.app, {"--verbose", "MIVO:join?id=7", "mivo:b"});
    EXPECT_TRUE(s.visible("main"));
    EXPECT_THAT(s.events("main", "mivo://opened"), IsEmpty());
    auto a = s.call("main", "early_take", {{"event", "mivo://opened"}});
    ASSERT_EQ(a.kind, shell::Answer::Kind::json);
    EXPECT_EQ(a.value, nlohmann::json::array({"MIVO:join?id=7", "mivo:b"}));
    // From now on the name goes straight to the pages.
    take_launch_link(*s.app, {"mivo:c"});
    EXPECT_THAT(s.events("main", "mivo://opened"), ElementsAre(nlohmann::json("mivo:c")));
    // The link that went straight to the page was not held as well.
    EXPECT_EQ(s.call("main", "early_take", {{"event", "mivo://opened"}}).value, nlohmann::json::array());
}

TEST(Early, EarlyTakeWithoutTextArgumentLeavesEarlyUntouched) {
    SimApp s;
    emit_early_event(*s.app, "mivo://opened", "mivo:x");
    // The pill window is not built yet, so only the kind of answer is checked here. The message is
    // checked once the window exists.
    auto a = s.call("pill", "early_take", {{"event", 5}});
    EXPECT_EQ(a.kind, shell::Answer::Kind::failure);
    s.app->build_window([] { shell::WindowConfig c; c.label = "pill"; return c; }());
    a = s.call("pill", "early_take", {{"event", 5}});
    ASSERT_EQ(a.kind, shell::Answer::Kind::failure);
    EXPECT_TRUE(a.failure.starts_with("invalid args `event` for command `early_take`: ")) << a.failure;
    a = s.call("pill", "early_take", nlohmann::json::object());
    EXPECT_TRUE(a.failure.starts_with("invalid args `event` for command `early_take`: ")) << a.failure;
    // The name did not become wanted: the event is still held.
    EXPECT_EQ(s.app->state<Early>().held_count(), 1u);
    // The first good call still gets the event, so the failed calls took nothing.
    EXPECT_EQ(s.call("pill", "early_take", {{"event", "mivo://opened"}}).value, nlohmann::json::array({"mivo:x"}));
}

TEST(Early, SecondCopyShowsMainAndHandsOverItsLinks) {
    SimApp s;
    // Minimized as well as hidden, since a second launch has to undo both.
    ASSERT_TRUE(s.window("main").minimize().has_value());
    ASSERT_TRUE(s.window("main").hide().has_value());
    // The program's own path and "other" are not links, so only two of the four arguments are
    // handed over.
    on_second_copy(*s.app, shell::Launch{{"/usr/bin/mivo", "mivo://x", "other", "MIVO:y"}, "/home"});
    EXPECT_TRUE(s.visible("main"));
    EXPECT_FALSE(*s.window("main").is_minimized());
    // One empty text stands for the launch itself, apart from its links. This take also makes the
    // name wanted for the launch below.
    EXPECT_THAT(s.call("main", "early_take", {{"event", "mivo://second-copy"}}).value,
                nlohmann::json::array({""}));
    EXPECT_THAT(s.call("main", "early_take", {{"event", "mivo://opened"}}).value,
                nlohmann::json::array({"mivo://x", "MIVO:y"}));
    // A second launch with nothing but its path, once the page listens.
    on_second_copy(*s.app, shell::Launch{{"/usr/bin/mivo"}, "/"});
    EXPECT_THAT(s.events("main", "mivo://second-copy"), ElementsAre(nlohmann::json("")));
}

TEST(Early, NoMainWindowStillHoldsEvents) {
    SimApp s;
    ASSERT_TRUE(s.window("main").destroy().has_value());
    // Lets the app carry out the destruction before the link arrives.
    s.app->run_pending();
    take_launch_link(*s.app, {"mivo:z"});
    // With no window to show, the link is still kept for a later take.
    EXPECT_EQ(s.app->state<Early>().held_count(), 1u);
}

}  // namespace
}  // namespace mivo::app
