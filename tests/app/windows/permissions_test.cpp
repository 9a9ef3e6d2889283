/*
 * Sends the microphone check and the permission open, fix and read commands to a desktop made of
 * fakes and compares their answers. A test first sets what the fakes report (recording,
 * mic_switch, heard, settings_open), then sends a command with pumped(), and last looks at the
 * answer and at what the fakes noted in listened_uids and opened_pages. Those two lists grow over
 * the life of a DeskApp, so later counts in a test include its earlier commands.
 */
#include <gtest/gtest.h>

#include "windows_fixture.hpp"

namespace mivo::app::testing {
namespace {

using records::MicSwitch;

TEST(Permissions, MicCheckRows) {
    struct Row {
        const char* name;
        bool recording;
        std::optional<MicSwitch> switch_now;       // what the switches read while recording
        // What the faked listening gives back. With no value the test ended without a result and
        // the answer is the JSON text null, which differs from an outcome whose fields are all
        // false.
        std::optional<capture::audio::ListenOutcome> heard;
        nlohmann::json uid;                        // the micUid argument (null: none)
        const char* answer;
        // Whether the listening step is called, which is not the "listened" field of the answer:
        // when a switch denies, the step runs and returns Device, yet the answer says listened
        // false and drops the other four flags.
        bool listens;
    } rows[] = {
        {"recording: only the switch", true, MicSwitch::User, std::nullopt, nullptr,
         R"({"switch":"user","listened":false,"device":false,"muted":false,"opened":false,"sound":false})", false},
        {"recording, no switch", true, std::nullopt, std::nullopt, "mic-1",
         R"({"switch":null,"listened":false,"device":false,"muted":false,"opened":false,"sound":false})", false},
        {"a switch denies: nothing listened to", false, std::nullopt,
         capture::audio::ListenOutcome{MicSwitch::Device, true, true, true, true}, nullptr,
         R"({"switch":"device","listened":false,"device":false,"muted":false,"opened":false,"sound":false})", true},
        {"no microphone at all", false, std::nullopt, capture::audio::ListenOutcome{}, nullptr,
         R"({"switch":null,"listened":true,"device":false,"muted":false,"opened":false,"sound":false})", true},
        {"a muted microphone that opens but stays silent", false, std::nullopt,
         capture::audio::ListenOutcome{std::nullopt, true, true, true, false}, "mic-2",
         R"({"switch":null,"listened":true,"device":true,"muted":true,"opened":true,"sound":false})", true},
        {"a test that ended without a result", false, std::nullopt, std::nullopt, nullptr, "null", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        DeskApp t;
        t.capture->recording = r.recording;
        t.mic_switch = r.switch_now;
        t.heard = r.heard;
        auto a = t.pumped("main", "permissions_mic_check", {{"micUid", r.uid}});
        // The answer is ready-made JSON text, so the next comparison is on exact text and the
        // order of the keys counts too.
        ASSERT_EQ(a.kind, shell::Answer::Kind::json_text) << a.failure;
        EXPECT_EQ(a.text, r.answer);
        EXPECT_EQ(t.listened_uids.size(), r.listens ? 1u : 0u);
    }
}

TEST(Permissions, AnEmptyMicUidIsNoneAndABadOneIsRefused) {
    DeskApp t;
    (void)t.pumped("main", "permissions_mic_check", {{"micUid", ""}});
    (void)t.pumped("main", "permissions_mic_check", nlohmann::json::object());
    (void)t.pumped("main", "permissions_mic_check", {{"micUid", "usb-mic"}});
    // Three calls, three entries: an empty text and a missing argument both arrive as no uid,
    // while "usb-mic" is passed on as it is.
    ASSERT_EQ(t.listened_uids.size(), 3u);
    EXPECT_FALSE(t.listened_uids[0].has_value());
    EXPECT_FALSE(t.listened_uids[1].has_value());
    EXPECT_EQ(t.listened_uids[2], "usb-mic");
    auto bad = t.pumped("main", "permissions_mic_check", {{"micUid", 5}});
    EXPECT_EQ(bad.kind, shell::Answer::Kind::failure);
    // The number 5 is refused before the listening step, so the list keeps its three entries.
    EXPECT_EQ(t.listened_uids.size(), 3u);
}

TEST(Permissions, OpenFixAndRead) {
    DeskApp t;
    EXPECT_EQ(t.pumped("main", "permissions_open", {{"key", "sound"}}).value, "settings");
    EXPECT_EQ(t.pumped("main", "permissions_open", {{"key", "mic"}}).value, "settings");
    EXPECT_EQ(t.opened_pages, (std::vector<std::string>{"ms-settings:sound", "ms-settings:privacy-microphone"}));
    // Keys match exactly: a capital letter, a trailing space or a longer word gives null and, as
    // the count below shows, opens no page.
    for (const char* key : {"Sound", "", "mic ", "microphone"})
        EXPECT_TRUE(t.pumped("main", "permissions_open", {{"key", key}}).value.is_null()) << key;
    EXPECT_EQ(t.opened_pages.size(), 2u);
    t.settings_open = false;  // the desktop has no handler for the page
    EXPECT_TRUE(t.pumped("main", "permissions_open", {{"key", "sound"}}).value.is_null());
    // The fix command answers "failed" for a known key, an unknown one and an empty one alike; it
    // gives neither null nor a command failure.
    for (const char* key : {"mic", "anything", ""})
        EXPECT_EQ(t.pumped("main", "permissions_fix", {{"key", key}}).value, "failed");
    EXPECT_TRUE(t.pumped("main", "permissions_read").value.is_null());
}

}  // namespace
}  // namespace mivo::app::testing
