// The history commands called as a page calls them, through the dispatcher of a simulated
// application.
#include <gtest/gtest.h>

#include "core/runtime/time_format.hpp"

#include <fstream>

#include "core/runtime/clock.hpp"
#include "dictation/delivery/commands.hpp"
#include "dictation/engine/journal.hpp"
#include "platform/desktop/sim/sim_desktop.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace mivo::dictation {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives the delivery commands through a simulated application and checks their answers, the
// journal's effects and the events the pages receive. The rig joins a temporary data folder, a
// virtual clock, a simulated desktop with clipboard and keys, and the command registry. Its
// members are built in the order they are declared, and later ones hold pointers to earlier ones,
// so that order must stay. A test writes journal records or sets up the desktop, sends a command
// by name with JSON arguments, and compares the answer.
struct Rig {
    test_support::TempDir tmp;
    // The rig does not create this folder, so the first commands of a test meet a data folder that
    // is not there.
    fs::path data = tmp.path() / "data";
    // Stands at one minute after 2025-03-07T09:05:03.042Z, the time used in the records below.
    // Waits and new ids can then be given as exact values.
    VirtualClock clock{1'741'338'303'042 + 60'000};
    std::vector<std::optional<std::string>> owners;
    // Looked up when a command asks for the data folder, so a test can set it after the commands
    // are registered.
    bool no_folder = false;
    // Kept as a member so that tests can reach the host the commands use, read its state and
    // change its desktop.
    std::shared_ptr<DeliveryHost> delivery = [this] {
        auto host = std::make_shared<DeliveryHost>();
        host->desktop = std::make_shared<desktop::SimDesktop>();  // nothing in front
        host->clipboard = std::make_shared<desktop::SimClipboard>();
        host->keys = std::make_shared<desktop::SimKeys>();
        host->clock = &clock;
        return host;
    }();
    std::shared_ptr<app::AppEvents> events = std::make_shared<app::AppEvents>();
    // The callback uses the events, the clock and the delivery host, all declared above it and
    // therefore ready even if it runs during construction.
    app::testing::SimApp sim{[this](shell::CommandRegistry& registry) {
        DeliveryEnv env;
        env.emit = app::value_events(events);
        env.emit_text = app::text_events(events);
        env.clock = &clock;
        env.data_folder = [this]() -> Result<fs::path> {
            if (no_folder) return fail("no home folder");
            return data;
        };
        env.set_owner = [this](std::optional<std::string> user) { owners.push_back(std::move(user)); };
        env.delivery = delivery;
        // A fixed value in place of a random one makes the end of a new id predictable: -00a7.
        env.random16 = [] { return std::uint16_t{0x00a7}; };
        EXPECT_TRUE(register_delivery_commands(registry, env).has_value());
    }};

    // The events reach the pages from the application's start to its end.
    app::testing::EventsBound bound{events, *sim.app};

    shell::Answer call(const std::string& command, json args = json::object()) {
        return sim.call("main", command, std::move(args));
    }
};

TEST(DeliveryCommands, HistoryAudioForgetAndSendingThroughTheDispatcher) {
    Rig r;
    EXPECT_EQ(r.call("dictation_history").text, "[]");
    EXPECT_EQ(r.call("dictation_unsent").text, R"({"unsent":[],"deletes":[],"nextDueMs":null})");

    const std::string id = "195708a7c42-d3";
    // The two records share one id and come back as a single history entry: the length of 800 ms
    // comes from this one, the texts, language and app from the next.
    ASSERT_TRUE(append_dictation_record_kept(r.data, {id, "2025-03-07T09:05:03.042Z", "dictations/" + id + ".ogg", 800, std::string("ann")}));
    ASSERT_TRUE(append_dictation_record_said(r.data, {id, "2025-03-07T09:05:03.042Z", "hello", "Hello.", "en", "notes", "notes.exe"}));
    fs::create_directories(r.data / "dictations");
    { std::ofstream(r.data / "dictations" / (id + ".ogg"), std::ios::binary) << "OggS"; }

    auto history = r.call("dictation_history");
    ASSERT_EQ(history.kind, shell::Answer::Kind::json_text) << history.failure;
    // Compared as raw text, so the order of the keys counts too, not just their values.
    EXPECT_EQ(history.text, R"([{"id":"195708a7c42-d3","at":"2025-03-07T09:05:03.042Z","text":"Hello.","heard":"hello",)"
                            R"("language":"en","app":"notes","ms":800,"audio":true}])");
    auto audio = r.call("dictation_audio", {{"id", id}});
    ASSERT_EQ(audio.kind, shell::Answer::Kind::bytes) << audio.failure;
    EXPECT_EQ(std::string(audio.bytes.begin(), audio.bytes.end()), "OggS");
    // The sound comes as base64: the four bytes of OggS give eight characters, two of them
    // padding. A recording that does not exist answers null and is not a failure.
    EXPECT_EQ(r.call("dictation_sound", {{"audio", "dictations/" + id + ".ogg"}}).value, "T2dnUw==");
    EXPECT_EQ(r.call("dictation_sound", {{"audio", "dictations/none.ogg"}}).value, nullptr);
    // The id is refused for its form, so one with path parts in it cannot name a file elsewhere.
    EXPECT_EQ(r.call("dictation_audio", {{"id", "../x"}}).failure, "not a dictation id");

    auto unsent = r.call("dictation_unsent");
    EXPECT_EQ(unsent.value["unsent"].size(), 0u);
    // Ten minutes after the time in the record. The clock stands only one minute after it, so the
    // dictation is not yet listed as unsent but its due time is already given.
    EXPECT_EQ(unsent.value["nextDueMs"], 1'741'338'303'042 + 600'000);

    auto forgotten = r.call("dictation_forget", {{"id", id}});
    ASSERT_EQ(forgotten.kind, shell::Answer::Kind::json_text) << forgotten.failure;
    // Two lines, because the kept and the said record were both written under this id.
    EXPECT_EQ(forgotten.text, R"({"lines":2,"audio":true})");
    EXPECT_EQ(r.call("dictation_history").text, "[]");
    // The dictation leaves a delete behind with the owner from its kept record, and with nothing
    // waiting there is no next due time.
    EXPECT_EQ(r.call("dictation_unsent").text, R"({"unsent":[],"deletes":[{"id":"195708a7c42-d3","user":"ann"}],"nextDueMs":null})");
    EXPECT_EQ(r.call("dictation_forget", {{"id", id}}).failure, "no such dictation");

    r.no_folder = true;
    for (const char* command : {"dictation_history", "dictation_unsent"})
        EXPECT_EQ(r.call(command).failure, "no local data folder: no home folder") << command;
}

// A page that shows a window of the newest dictations asks for only those; the answer is the
// listing's first entries, in its order, and how many there are in all.
TEST(DeliveryCommands, HistoryGivesOnlyTheNewestWhenAsked) {
    Rig r;
    for (int i = 0; i < 5; ++i) {
        const std::string id = "19570" + std::to_string(8000000 + i) + "-d" + std::to_string(i);
        // The moments are a minute apart, so no two records tie and the order of the listing is
        // settled.
        ASSERT_TRUE(append_dictation_record_heard(r.data, {id, format_utc_ms(1'741'338'303'042 + i * 60'000), "words " + std::to_string(i), "en"}));
    }
    auto all = r.call("dictation_history");
    ASSERT_EQ(all.kind, shell::Answer::Kind::json_text) << all.failure;
    const auto every = json::parse(all.text);
    ASSERT_EQ(every.size(), 5u);
    // Asks for fewer than there are, for none, and for more than there are; 9 gives the five that
    // exist. The total stays 5 each time.
    for (const auto& [newest, count] : {std::pair{2, 2u}, std::pair{0, 0u}, std::pair{9, 5u}}) {
        auto some = r.call("dictation_history", {{"newest", newest}});
        ASSERT_EQ(some.kind, shell::Answer::Kind::json_text) << some.failure;
        const auto got = json::parse(some.text);
        EXPECT_EQ(got["total"], 5) << newest;
        ASSERT_EQ(got["newest"].size(), count) << newest;
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(got["newest"][i], every[i]);
    }
    // A null counts as not asked: the answer is the plain list again, not the object with a total.
    // A negative number is refused, whatever the wording.
    EXPECT_EQ(r.call("dictation_history", {{"newest", nullptr}}).text, all.text);
    EXPECT_NE(r.call("dictation_history", {{"newest", -1}}).failure, "");
}

TEST(DeliveryCommands, DeliverAnswersTheMeasureAndMakesOrChecksTheId) {
    Rig r;
    // The release lies 42 ms before the rig's clock, which is where waitMs in the answer comes
    // from.
    const json args = {{"text", "Hi."}, {"said", "hi"}, {"language", "en"}, {"releasedAt", 1'741'338'363'000}};
    auto made = r.call("dictation_deliver", args);
    ASSERT_EQ(made.kind, shell::Answer::Kind::json_text) << made.failure;
    // With no historyId given, an id is made from the clock in hexadecimal, 1741338363042 being
    // 1956fdac4a2, and the fixed random value. Nothing is in front on the simulated desktop, so
    // the text goes to the card and no paste is timed.
    EXPECT_EQ(made.text, R"({"id":"1956fdac4a2-00a7","outcome":"card","waitMs":42,"targetMs":0,"pasteMs":null,"app":null,)"
                         R"("role":null,"why":"nothing has the focus","method":"none","notAllowed":false,"historyError":null})");
    EXPECT_EQ(r.delivery->open_card_id, "1956fdac4a2-00a7");
    bool card = false;
    for (const auto& e : r.sim.sim->events("main"))
        if (e.event == "mivo://pill-card") card = e.payload == json({{"id", "1956fdac4a2-00a7"}, {"text", "Hi."}});
    EXPECT_TRUE(card);

    // An empty id, one with a slash and one of 65 characters are all refused.
    for (json bad : {json(""), json("a/b"), json(std::string(65, 'x'))}) {
        json with = args;
        with["historyId"] = bad;
        EXPECT_EQ(r.call("dictation_deliver", with).failure, "not a dictation id") << bad;
    }
    json given = args;
    given["historyId"] = "given-d1";
    EXPECT_EQ(r.call("dictation_deliver", given).value["id"], "given-d1");
    // Counts the delivery with the made id and the one with the given id; the three refused calls
    // did not advance it.
    EXPECT_EQ(r.delivery->delivery_sequence.load(), 2u);
}

// A delivery whose lines cannot be written gives the dictation up and tells the pages once, while
// the text still reaches the person (here on the card).
TEST(DeliveryCommands, ADeliveryWhoseLinesCannotBeWrittenGivesTheDictationUp) {
    Rig r;
    fs::create_directories(r.data / "dictations.jsonl");  // the journal cannot be opened for writing
    json args = {{"text", "Hi."}, {"said", "hi"}, {"language", "en"}, {"releasedAt", 1'741'338'363'000}, {"historyId", "1956fdac4a2-d4"}};
    auto made = r.call("dictation_deliver", args);
    ASSERT_EQ(made.kind, shell::Answer::Kind::json_text) << made.failure;
    // The delivery itself succeeds; the journal's failure is only a field in its answer. 21 is
    // EISDIR on Linux.
    EXPECT_EQ(made.value["historyError"], "history open: Is a directory (os error 21)");
    std::vector<json> unkept;
    for (const auto& e : r.sim.sim->events("main"))
        if (e.event == "dictation-unkept") unkept.push_back(e.payload);
    ASSERT_EQ(unkept.size(), 1u);
    EXPECT_EQ(unkept[0]["historyId"], "1956fdac4a2-d4");
    EXPECT_EQ(unkept[0]["error"], "history open: Is a directory (os error 21)");
    // The pages are told separately whether the disk is full, and a folder in the journal's place
    // is a different failure.
    EXPECT_EQ(unkept[0]["diskFull"], false);
    // Asked by id alone, with no rig passed in, so the record of it lies outside the rig; other
    // tests should use other ids.
    EXPECT_TRUE(dictation_given_up("1956fdac4a2-d4"));
}

TEST(DeliveryCommands, ScreenWordsAndTextBeforeTheCursor) {
    Rig r;
    // The cast holds because the rig puts a SimDesktop there.
    auto& desk = static_cast<desktop::SimDesktop&>(*r.delivery->desktop);
    using El = desktop::SimDesktop::Element;
    // A button has the focus: nothing is read.
    desk.set_focused_element(desktop::FocusedElement{3, "button", false, std::nullopt, false, false});
    EXPECT_EQ(r.call("dictation_window_words").text, R"({"words":null,"ms":0,"nodes":0,"cut":false})");
    EXPECT_EQ(r.call("dictation_before_cursor").text, R"({"text":null,"ms":0})");

    std::string before;
    // Each piece is 8 characters, so the loop gives 800, well over the 300 that the command hands
    // back.
    for (int i = 0; i < 100; ++i) before += "word " + std::to_string(i % 10) + "..";
    desk.add_element(1, El{0, "We met Rose and read the eBook", desktop::ElementKind::other});
    // The cursor stands at before.size(), just ahead of "after", so that word must not appear in
    // the answer.
    desk.add_element(2, El{1, "Body", desktop::ElementKind::edit, false, before + "after", std::nullopt, before.size()});
    desk.add_element(3, El{1, "a rose, an ebook, Zadar and Zadar, then Split", desktop::ElementKind::other});
    desk.set_focused_element(desktop::FocusedElement{2, "edit", true, false, false, false});
    // Zadar is there twice but listed once. Rose, also present as rose, is left out, while eBook
    // stays although ebook is present. The three nodes are the three elements added above.
    EXPECT_EQ(r.call("dictation_window_words").text, R"({"words":["Zadar","eBook","Split"],"ms":0,"nodes":3,"cut":false})");
    auto text = r.call("dictation_before_cursor").value["text"].get<std::string>();
    // The end of the text is kept, not its start, because the words nearest the cursor are the
    // ones wanted.
    EXPECT_EQ(text, before.substr(before.size() - 300));
    EXPECT_EQ(desk.held(), 0);
}

// Where the focused field cannot be read, the text before the cursor is the last dictation pasted
// into the window in front (seam.hpp); a field that can be read is read.
TEST(DeliveryCommands, TextBeforeTheCursorFallsBackToTheLastDictationInTheWindow) {
    Rig r;
    auto& desk = static_cast<desktop::SimDesktop&>(*r.delivery->desktop);
    desk.add_window(7, {42, desktop::ThreadFocus{8, false}, true});
    desk.set_foreground(7);
    // An element that reads as no text field (askings that answer nothing would wait on the clock).
    desk.set_focused_element(desktop::FocusedElement{3, "button", false, std::nullopt, false, false});
    // The mark names window 7 and focus 8 as set above, and the count of front changes as it is
    // now. It must therefore be made after set_foreground, or the count would be out of date.
    r.delivery->seam.delivered(SeamMark{7, 8, desk.front_changes().value(), "Hello world.", r.clock.awake()});
    EXPECT_EQ(r.call("dictation_before_cursor").text, R"({"text":"Hello world.","ms":0})");
    // The cursor at 9 is the end of "Dear Ana,". The mark would still fit here, yet the field's
    // own text wins.
    desk.add_element(2, desktop::SimDesktop::Element{0, "Body", desktop::ElementKind::edit, false, std::string("Dear Ana,"), std::nullopt, 9});
    desk.set_focused_element(desktop::FocusedElement{2, "edit", true, false, false, false});
    EXPECT_EQ(r.call("dictation_before_cursor").text, R"({"text":"Dear Ana,","ms":0})");
    desk.set_focused_element(desktop::FocusedElement{3, "button", false, std::nullopt, false, false});
    // Going to another window and back leaves the same window in front but moves the count of
    // front changes on, so the old dictation is no longer offered.
    desk.set_foreground(9);
    desk.set_foreground(7);
    EXPECT_EQ(r.call("dictation_before_cursor").text, R"({"text":null,"ms":0})");
}

TEST(DeliveryCommands, OwnerIsNoneWhenBlank) {
    Rig r;
    // A name with spaces around it is handed on untrimmed. The third value is U+2003, an em space,
    // which counts as blank although it is not ASCII.
    for (json user : {json(" ann "), json("   "), json("\xE2\x80\x83"), json(nullptr)}) EXPECT_EQ(r.call("dictation_set_owner", {{"user", user}}).value, nullptr);
    EXPECT_EQ(r.call("dictation_set_owner").value, nullptr);
    // One entry for each of the five calls: a blank, null or absent user is passed on as no owner
    // and not skipped.
    EXPECT_EQ(r.owners, (std::vector<std::optional<std::string>>{" ann ", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace mivo::dictation
