// The capture's commands, called as a page calls them (capture_road.hpp): names, argument failures,
// answers as JSON, the all-day commands while all-day capture is not built, and the level meters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capture/plugin/capture_commands.hpp"
#include "capture/plugin/capture_plugin.hpp"
#include "tests/capture/plugin/capture_road.hpp"
#include "tests/capture/plugin/plugin_fixture.hpp"

namespace mivo::capture::plugin {
namespace {

using namespace std::chrono_literals;
using testing::PluginFixture;

// Sends commands through the registered table, with its argument parsing and JSON answers, and
// asks the level meters directly through scripted openers. Each command call builds a new road
// over the fixture's state, so what one call starts, a later call can see, pause or stop. A test
// has to run make_state before its first call, since the road is handed that state. The all-day
// service is passed as null throughout, which fixes what those commands can answer. The meter
// tests need neither the state nor the simulated machine: their openers count openings and choose
// each peak or failure.
class CommandsTest : public PluginFixture {
protected:
    Result<std::string> call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        // The road and its registry live for this one call, while the state is shared and outlasts
        // them. The meters are a member of the fixture, so they are lent through a pointer that
        // owns nothing and will not delete them. The null is the all-day service.
        testing::CaptureRoad road({state, testing::borrowed(meters), nullptr});
        return while_ticking([&] { return road.call(name, args); });
    }
    // The first callable gives no reason to keep an input shut, and the second refuses to open
    // whatever it is asked for, so a measurement in these tests could never reach a real device.
    Meters meters{MeterOpener{[](const std::string&) { return std::optional<std::string>(); },
                              [](const std::string& id) -> Result<std::unique_ptr<OpenMeter>> {
                                  return fail("no meter on " + id);
                              }}};
};

TEST_F(CommandsTest, TheFifteenAreTheFacilitysCommandsAndTheSlowOnesBlock) {
    auto table = shell::table_of({capture_command_list()});
    ASSERT_TRUE(table.has_value()) << table.error();
    EXPECT_EQ((*table)->commands().size(), 15u);
    for (const auto& command : (*table)->commands()) EXPECT_TRUE(command.key.starts_with("plugin:capture|")) << command.key;
    // The lookup takes the full key exactly as written: a name without its prefix, a command that
    // is not in the list and a different capital letter each find nothing.
    for (const char* other : {"start_capture", "plugin:capture|start_recording", "plugin:capture|Start_capture"})
        EXPECT_EQ((*table)->find(other), nullptr) << other;
    make_state();
    shell::CommandRegistry registry(*table);
    // The null service must not leave holes in the registry. The all-day commands still get
    // bodies, which is why nothing is missing afterwards and why a page gets a readable failure
    // from them.
    ASSERT_TRUE(register_capture_commands(registry, {state, std::make_shared<Meters>(default_meter_opener(backend)), nullptr}).has_value());
    EXPECT_TRUE(registry.missing().empty());
    std::vector<std::string> blocking;
    for (const auto& command : (*table)->commands())
        if (registry.blocks(command.key)) blocking.push_back(command.key);
    // The vectors are compared in order, and the keys were gathered in table order, so moving a
    // command within the list can fail this as surely as changing whether it blocks. The other
    // eleven commands must not be marked as blocking.
    EXPECT_EQ(blocking, (std::vector<std::string>{"plugin:capture|start_capture", "plugin:capture|stop_capture",
                                                  "plugin:capture|orphan_recordings", "plugin:capture|stop_all_day"}));
}

TEST_F(CommandsTest, ArgumentFailuresNameTheKeyAndTheCommandAndChangeNothing) {
    make_state();
    struct Case {
        std::string_view name;
        nlohmann::json args;
        std::string text;
    };
    // An expected text ending in a colon and a space is a prefix: the parser's own detail follows
    // it and is left unchecked. Rows for a missing key spell out the whole message. The all-day
    // rows also show the order of checks, because a bad payload is reported as such even though
    // there is no service behind the command.
    const std::vector<Case> cases = {
        {"choose_device", nlohmann::json::object(),
         "invalid args `which` for command `choose_device`: command choose_device missing required key which"},
        {"choose_device", {{"which", 3}}, "invalid args `which` for command `choose_device`: "},
        {"choose_device", {{"which", "mic"}, {"uid", 5}}, "invalid args `uid` for command `choose_device`: "},
        {"start_capture", nlohmann::json::object(),
         "invalid args `payload` for command `start_capture`: command start_capture missing required key payload"},
        {"start_capture", {{"payload", {{"microphone", "yes"}}}}, "invalid args `payload` for command `start_capture`: "},
        {"mic_levels", {{"uids", "mic-1"}}, "invalid args `uids` for command `mic_levels`: "},
        {"start_all_day", {{"payload", {3600}}}, "invalid args `payload` for command `start_all_day`: "},
        {"stop_all_day", {{"payload", {{"keepHeld", nullptr}}}}, "invalid args `payload` for command `stop_all_day`: "},
        {"all_day_ack", nlohmann::json::object(), "invalid args `payload` for command `all_day_ack`: "},
    };
    for (const auto& c : cases) {
        auto r = call(c.name, c.args);
        ASSERT_FALSE(r) << c.name;
        EXPECT_THAT(r.error(), ::testing::StartsWith(c.text)) << c.name;
    }
    // The refused calls included start_capture, so an empty folder and no open session show that
    // arguments are parsed before a file is created or a device is taken.
    EXPECT_TRUE(files().empty());
    EXPECT_FALSE(capture_is_active(*state));
}

TEST_F(CommandsTest, AnswersAreJsonFromStartToStop) {
    make_state();
    auto idle = call("capture_status");
    ASSERT_TRUE(idle);
    auto j = nlohmann::json::parse(*idle);
    EXPECT_EQ(j["recording"], false);
    EXPECT_EQ(j["recovering"], true);
    EXPECT_FALSE(j.contains("path"));
    EXPECT_FALSE(j.contains("split"));

    auto started = call("start_capture", {{"payload", {{"meetingId", "m"}, {"micUid", ""}}}});
    ASSERT_TRUE(started) << started.error();
    j = nlohmann::json::parse(*started);
    EXPECT_EQ(j["path"], (folder / "m.ogg").string());
    EXPECT_EQ(j["microphone"], true);
    EXPECT_EQ(j["devices"]["micUid"], "mic-1");  // an empty id is the default device
    // A command with nothing to tell answers the JSON text null, which is a success here; a
    // failure would hold no text and compare unequal. In choose_device below, a null uid is
    // accepted, where the number 5 was refused.
    EXPECT_EQ(call("pause_capture"), "null");
    EXPECT_EQ(call("resume_capture"), "null");
    EXPECT_EQ(call("choose_device", {{"which", "output"}, {"uid", nullptr}}), "true");
    run_for(1s);
    auto live = nlohmann::json::parse(*call("capture_status"));
    EXPECT_EQ(live["recording"], true);
    EXPECT_EQ(live["meetingId"], "m");
    EXPECT_TRUE(live.contains("startedAt"));
    auto summary = call("stop_capture");
    ASSERT_TRUE(summary) << summary.error();
    j = nlohmann::json::parse(*summary);
    // The count pins the set of keys a page receives, so adding or removing a summary field means
    // changing this number too. A figure that was never measured stays present as null, and an
    // error that never happened is an empty string.
    EXPECT_EQ(j.size(), 59u);
    EXPECT_TRUE(j["slowestSoundSec"].is_null());
    EXPECT_EQ(j["lastRestartError"], "");
    auto again = call("stop_capture");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "nothing is recording");
}

TEST_F(CommandsTest, AllDayCommandsWithoutTheServiceSayTheyAreNotBuilt) {
    make_state();
    // For start_all_day a missing, null or empty payload all get past the arguments, and so do a
    // null and an empty one for stop_all_day. The acknowledgement needs a payload with an id here,
    // or it would fail earlier with an argument message.
    for (auto [name, args] : std::vector<std::pair<std::string_view, nlohmann::json>>{
             {"start_all_day", {{"payload", nlohmann::json::object()}}},
             {"start_all_day", {{"payload", nullptr}}},
             {"start_all_day", nlohmann::json::object()},
             {"stop_all_day", {{"payload", nullptr}}},
             {"stop_all_day", {{"payload", nlohmann::json::object()}}},
             {"all_day_ack", {{"payload", {{"id", "d1"}}}}},
             {"all_day_status", nlohmann::json::object()},
             {"all_day_live", nlohmann::json::object()}}) {
        auto r = call(name, args);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), kAllDayMissing) << name;
    }
}

TEST_F(CommandsTest, OrphanScanAnswersWhileARecordingIsOpen) {
    make_state();
    ASSERT_TRUE(start());
    run_for(1s);
    auto r = call("orphan_recordings");
    ASSERT_TRUE(r) << r.error();
    auto j = nlohmann::json::parse(*r);
    EXPECT_TRUE(j["files"].empty()) << *r;  // the open recording is not left over
    EXPECT_TRUE(j.contains("inventory"));
    EXPECT_TRUE(j.contains("retryInMs"));
}

TEST(MetersTest, LevelsRefusalsAndShutInputs) {
    int opened = 0;
    struct FixedMeter : OpenMeter {
        float v;
        explicit FixedMeter(float x) : v(x) {}
        float take_peak() override { return std::exchange(v, 0.0f); }
        bool ended() const override { return false; }
    };
    // A text from the first callable is a reason to leave the input shut, and no text lets it be
    // opened. The opening counter goes up before the refusal is decided, so a failed attempt
    // counts as well.
    Meters meters(MeterOpener{[](const std::string& id) {
                                  return id == "bt" ? std::optional<std::string>("Bluetooth") : std::nullopt;
                              },
                              [&](const std::string& id) -> Result<std::unique_ptr<OpenMeter>> {
                                  ++opened;
                                  if (id == "bad") return fail("the device is in use");
                                  return std::unique_ptr<OpenMeter>(std::make_unique<FixedMeter>(id == "loud" ? 3.0f : 0.25f));
                              }});
    // Of the four inputs, "bt" is counted as shut without being opened, so three openings remain.
    // "bad" fails and lands among the refusals, which leaves two levels: "quiet" at 0.25, and
    // "loud", whose peak of 3.0 is capped at 1.0.
    auto first = meters.measure({"quiet", "loud", "bad", "bt"});
    EXPECT_EQ(first.levels.size(), 2u);
    EXPECT_FLOAT_EQ(first.levels["quiet"], 0.25f);
    EXPECT_FLOAT_EQ(first.levels["loud"], 1.0f);
    EXPECT_EQ(first.refused, (std::map<std::string, std::string>{{"bad", "the device is in use"}}));
    EXPECT_EQ(first.shut, 1u);
    EXPECT_EQ(opened, 3);
    // Open meters are kept; the peak was taken; inputs no longer asked for are dropped.
    auto second = meters.measure({"quiet"});
    EXPECT_EQ(opened, 3);
    EXPECT_FLOAT_EQ(second.levels["quiet"], 0.0f);
    EXPECT_TRUE(second.refused.empty());
    EXPECT_EQ(second.shut, 0u);
    EXPECT_TRUE(meters.keeper_running());
}

TEST(MetersTest, AMeterWhoseThreadEndedByItselfIsOpenedAfresh) {
    // Each meter answers its peak once; the "usb" meter's thread then ends (its device went away).
    struct OneShotMeter : OpenMeter {
        float v;
        std::shared_ptr<bool> gone;
        OneShotMeter(float x, std::shared_ptr<bool> g) : v(x), gone(std::move(g)) {}
        float take_peak() override { return std::exchange(v, 0.0f); }
        bool ended() const override { return *gone; }
    };
    std::map<std::string, int> opened;
    std::map<std::string, std::shared_ptr<bool>> gone = {{"usb", std::make_shared<bool>(false)},
                                                         {"desk", std::make_shared<bool>(false)}};
    Meters meters(MeterOpener{[](const std::string&) { return std::optional<std::string>(); },
                              [&](const std::string& id) -> Result<std::unique_ptr<OpenMeter>> {
                                  // The flag is cleared on each opening because the new meter
                                  // shares it with the closed one; left set, the fresh meter would
                                  // report itself ended at once. The test keeps the same pointer,
                                  // which lets it end a meter that the opener has already given
                                  // away.
                                  ++opened[id];
                                  *gone[id] = false;
                                  return std::unique_ptr<OpenMeter>(std::make_unique<OneShotMeter>(0.5f, gone[id]));
                              }});
    EXPECT_FLOAT_EQ(meters.measure({"usb", "desk"}).levels["usb"], 0.5f);
    *gone["usb"] = true;
    // The next question closes the dead meter and opens the device again; the live one is kept.
    const auto again = meters.measure({"usb", "desk"});
    // The counts tell the two apart: "usb" was opened twice and has a new peak of 0.5, while
    // "desk" was opened once and reads 0, its peak having been taken by the first question.
    EXPECT_EQ(opened, (std::map<std::string, int>{{"desk", 1}, {"usb", 2}}));
    EXPECT_FLOAT_EQ(again.levels.at("usb"), 0.5f);
    EXPECT_FLOAT_EQ(again.levels.at("desk"), 0.0f);
    EXPECT_TRUE(again.refused.empty());
}

TEST(MetersTest, ARefusalKeepsItsTextWithTheDeviceIdReplaced) {
    // The three texts cover an id that occurs twice and is full of braces and dots, which must be
    // matched as plain characters, an id repeated with nothing between, and a text without the id,
    // which stays as it is. In "micmic in use" both copies are replaced.
    const std::map<std::string, std::string> failures = {
        {"{0.0.1.00000000}.{a1}", "device {0.0.1.00000000}.{a1} is gone; reopen {0.0.1.00000000}.{a1} later"},
        {"mic", "micmic in use"},
        {"usb-2", "the device is in use"},
    };
    Meters meters(MeterOpener{[](const std::string&) { return std::optional<std::string>(); },
                              [&](const std::string& id) -> Result<std::unique_ptr<OpenMeter>> {
                                  return fail(failures.at(id));
                              }});
    std::vector<std::string> ids;
    for (const auto& [id, text] : failures) ids.push_back(id);
    const auto answer = meters.measure(ids);
    EXPECT_TRUE(answer.levels.empty());
    EXPECT_EQ(answer.refused, (std::map<std::string, std::string>{
                                  {"{0.0.1.00000000}.{a1}", "device <device> is gone; reopen <device> later"},
                                  {"mic", "<device><device> in use"},
                                  {"usb-2", "the device is in use"},
                              }));
}

}  // namespace
}  // namespace mivo::capture::plugin
