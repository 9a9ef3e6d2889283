// Device lists, device lookup, the listening test, level meters and meeting application detection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "capture/audio/devices.hpp"
#include "capture/audio/level_meter.hpp"
#include "capture/audio/meeting_apps.hpp"
#include "tests/capture/audio/sim_fixture.hpp"

namespace mivo::capture::audio {
namespace {

using namespace std::chrono_literals;
using testing::SimFixture;
namespace sim = mivo::audio::sim;

class DevicesTest : public SimFixture {};

// Names are sorted without regard to ASCII case, which puts "Headset" before "headset Mic". An
// empty name is replaced by the device id before sorting, so "4" comes first, ahead of the
// letters.
TEST_F(DevicesTest, ListsSortedByNameWithIdsForEmptyNames) {
    sim::Machine m;
    m.inputs = {testing::mic("1", "headset Mic"), testing::mic("2", "Headset"), testing::mic("3", "Array"),
                testing::mic("4", ""), testing::mic("5", "\u0416 Mic"), testing::mic("6", "\u0436 mic")};
    m.outputs = {testing::speakers("o1", "Speakers"), testing::speakers("o2", "HDMI")};
    m.default_input = "3";
    m.default_output = "o1";
    install(m);
    auto lists = list_devices_body(backend);
    ASSERT_TRUE(lists) << lists.error();
    std::vector<std::string> names;
    for (const auto& d : lists->inputs) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"4", "Array", "Headset", "headset Mic", "\u0416 Mic", "\u0436 mic"}));
    ASSERT_EQ(lists->outputs.size(), 2u);
    EXPECT_EQ(lists->outputs[0].name, "HDMI");
    EXPECT_EQ(lists->default_input, "3");
    EXPECT_EQ(lists->default_output, "o1");
    // The first 32 characters reach just past the first name, enough to show that the replacement
    // name is also what gets written to JSON.
    EXPECT_EQ(records::write_device_lists(*lists).substr(0, 32), R"({"inputs":[{"uid":"4","name":"4")");
}

// On a Windows 11 build both the output list and the default output are withheld, although the
// machine has an output. Inputs and their default are still reported, so an empty output list does
// not mean that there are no speakers.
TEST_F(DevicesTest, WindowsElevenListsNoOutputs) {
    auto m = testing::two_device_machine();
    m.version_values["CurrentBuild"] = "22631";
    install(m);
    auto lists = list_devices_body(backend);
    ASSERT_TRUE(lists);
    EXPECT_TRUE(lists->outputs.empty());
    EXPECT_FALSE(lists->default_output);
    EXPECT_EQ(lists->default_input, "mic-1");
}

// The prefix tells which step failed, reaching the sound system or listing its devices, and the
// layer's own text follows the colon.
TEST_F(DevicesTest, FailureTexts) {
    struct Case {
        std::string op;
        std::string want;
    } cases[] = {
        {"reachable", "Windows would not say what devices this machine has: access to the sound system was denied"},
        {"endpoints", "Windows would not list its audio devices: access to the sound system was denied"},
    };
    for (const auto& c : cases) {
        // Each case starts from a newly installed machine, so that only its own fault is in play.
        install(testing::two_device_machine());
        backend->add_fault(sim::Fault{c.op, "", mivo::audio::Error{mivo::audio::Error::Kind::denied, "access to the sound system was denied"}, 0});
        auto lists = list_devices_body(backend);
        ASSERT_FALSE(lists);
        EXPECT_EQ(lists.error(), c.want);
    }
    // A missing default is only absent.
    install(testing::two_device_machine());
    // Failing to find a default does not fail the listing; the default is simply left empty.
    backend->add_fault(sim::Fault{"default", "", mivo::audio::Error{mivo::audio::Error::Kind::no_device, "no default"}, 0});
    auto lists = list_devices_body(backend);
    ASSERT_TRUE(lists);
    EXPECT_FALSE(lists->default_input);
}

TEST_F(DevicesTest, SlowAudioStackGivesUpAfterTwoSeconds) {
    auto m = testing::two_device_machine();
    // Three seconds is past the two-second limit of the listing, so the caller gets an error
    // instead of waiting for the devices.
    m.delays["endpoints"] = 3s;
    install(m);
    auto lists = while_ticking([&] { return list_devices_body(backend); });
    ASSERT_FALSE(lists);
    EXPECT_EQ(lists.error(), "Windows did not say what devices it has within two seconds");
}

// A chosen device that is gone is replaced by the default and marked as a fallback. An empty or
// absent id means that no choice was made, so taking the default then is not a fallback. "spk-1"
// exists but is an output, so for the capture flow it counts as not found.
TEST_F(DevicesTest, PickingADevice) {
    auto m = testing::two_device_machine();
    m.inputs.push_back(testing::mic("mic-2", "USB"));
    install(m);
    // The microphone is added and then removed, which leaves an id that was once real but no
    // longer leads to a present device.
    backend->remove_device("mic-2");
    struct Case {
        std::optional<std::string> uid;
        std::string want;
        bool fell_back;
    } cases[] = {{"mic-2", "mic-1", true}, {"", "mic-1", false}, {std::nullopt, "mic-1", false}, {"mic-1", "mic-1", false},
                 {"spk-1", "mic-1", true}};
    for (const auto& c : cases) {
        auto p = pick_device(*backend, c.uid, mivo::audio::Flow::capture);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->uid, c.want);
        EXPECT_EQ(p->fell_back, c.fell_back) << c.uid.value_or("<none>");
    }
    // With the last input gone there is nothing to fall back to, and the lookup returns no_device
    // instead of an empty pick.
    backend->remove_device("mic-1");
    auto none = pick_device(*backend, std::nullopt, mivo::audio::Flow::capture);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, mivo::audio::Error::Kind::no_device);
}

// The result's flags are, in order: device found, sound heard, stream started and device muted.
// The last field names the privacy switch that is off, if there is one.
TEST_F(DevicesTest, ListeningTest) {
    auto m = testing::two_device_machine();
    // Being muted is reported beside what was heard and does not stop the test: this run both
    // hears sound and returns the muted flag.
    m.inputs[0].muted = true;
    install(m);
    auto heard = while_ticking([&] { return try_listen_mic(*backend, 1000ms, std::nullopt); });
    EXPECT_EQ(heard, (ListenResult{true, true, true, true, std::nullopt}));

    // Only −0.0 for the whole second: not heard.
    sim::Signal negzero;
    negzero.kind = sim::Signal::Kind::wav;
    // Negative zero compares equal to 0.0f but has its sign bit set, so a check of the raw bits
    // would take this silence for sound.
    negzero.wav.assign(2, -0.0f);
    negzero.wav_rate = 48000;
    negzero.wav_channels = 2;
    m.inputs[0].signal = negzero;
    m.inputs[0].muted = false;
    install(m);
    auto quiet = while_ticking([&] { return try_listen_mic(*backend, 1000ms, std::string("mic-1")); });
    EXPECT_EQ(quiet, (ListenResult{true, false, true, false, std::nullopt}));

    // A privacy switch off: answered at once, no device opened.
    m.consent[2] = "Deny";
    install(m);
    auto refused = try_listen_mic(*backend, 1000ms, std::nullopt);
    EXPECT_EQ(refused, (ListenResult{false, false, false, false, MicPrivacy::desktop_apps}));
    // The refusal must come before the device is touched; the count proves that not even its
    // format was asked for.
    EXPECT_EQ(backend->calls("capture_format"), 0u);

    // A stream that does not start: found only.
    m.consent[2].reset();
    m.faults.push_back(sim::Fault{"start", "", mivo::audio::Error{mivo::audio::Error::Kind::failed, "no start"}, 0});
    install(m);
    EXPECT_EQ(try_listen_mic(*backend, 1000ms, std::nullopt), (ListenResult{true, false, false, false, std::nullopt}));
}

class MeterTest : public SimFixture {};

constexpr auto kGone = mivo::audio::Error::Kind::device_gone;
constexpr auto kUnsupported = mivo::audio::Error::Kind::unsupported;
constexpr auto kFailed = mivo::audio::Error::Kind::failed;
constexpr auto kUnreachable = mivo::audio::Error::Kind::unreachable;

// The connection is read from the part of the device path before the first "#", in lower case:
// "\\?\USB#VID_1234..." gives "usb" and is allowed, while BTHENUM is refused as Bluetooth. An
// empty path is refused too, so an unknown connection is not assumed to be harmless.
TEST_F(MeterTest, RefusalsAndConnectionText) {
    sim::Machine m;
    m.inputs = {testing::mic("usb", "USB"), testing::mic("bt", "Buds"), testing::mic("unknown", "?")};
    m.inputs[0].connection = "\\\\?\\USB#VID_1234&PID_5678#6&1";
    m.inputs[1].connection = "\\\\?\\BTHENUM#{0000111e}";
    m.inputs[2].connection = "";
    m.outputs = {testing::speakers("spk", "Speakers")};
    install(m);
    EXPECT_EQ(meter_refusal(*backend, "usb"), std::nullopt);
    EXPECT_EQ(device_connection_text(*backend, "usb"), "usb");
    EXPECT_EQ(meter_refusal(*backend, "bt"), "Bluetooth");
    EXPECT_EQ(meter_refusal(*backend, "unknown"), "will not say how it is connected");
    EXPECT_EQ(meter_refusal(*backend, "spk"), "not an input on this machine");
    // Without a "#" the whole string is returned in lower case.
    EXPECT_EQ(connection_enumerator("SWD\\MMDEVAPI\\BTHHFENUM"), "swd\\mmdevapi\\bthhfenum");
    backend->add_fault(sim::Fault{"reachable", "", mivo::audio::Error{mivo::audio::Error::Kind::unreachable, "no answer"}, 0});
    // This input was accepted a moment ago; once the device list cannot be read, the meter is
    // refused instead of relying on the earlier answer.
    EXPECT_EQ(meter_refusal(*backend, "usb"), "Windows would not list its devices");
}

TEST_F(MeterTest, PeakOfEverySampleAndStop) {
    auto m = testing::two_device_machine();
    // A level of -6 dB is an amplitude of 10^(-6/20), about 0.501, which is why the peak is
    // expected near 0.5.
    m.inputs[0].signal = sim::Signal::tone(440.0, -6.0);
    install(m);
    auto meter = open_level_meters(backend, "mic-1");
    ASSERT_TRUE(meter) << meter.error().text;
    run_for(200ms);
    EXPECT_NEAR(meter->take_peak(), 0.5f, 0.01f);
    // Taking the peak also resets it, so a second read without new packets gives zero.
    EXPECT_EQ(meter->take_peak(), 0.0f);
    backend->set_mode("mic-1", sim::Mode::silent);
    run_for(200ms);
    EXPECT_EQ(meter->take_peak(), 0.0f);  // packets of silence leave the peak alone
    EXPECT_FALSE(meter->ended_by_itself());
    backend->remove_device("mic-1");
    // Losing the device ends the meter from its own side, and the owner learns of it by asking
    // ended_by_itself.
    ASSERT_TRUE(run_until([&] { return meter->ended_by_itself(); }, 1s));
    while_ticking([&] {
        // Assigning an error destroys the held meter. That happens inside while_ticking, so
        // simulated time can move on while the meter shuts down.
        meter = std::unexpected(CaptureError{});
        return 0;
    });
}

// Each row breaks one step of opening, and the text names that step. The error kind is plain in
// each row, even when the layer reported unsupported or unreachable, so callers can tell these
// failures apart only by the text.
TEST_F(MeterTest, OpeningFailures) {
    struct Case {
        std::function<void(sim::Machine&)> script;
        std::string id;
        std::string want;
    } cases[] = {
        {[](sim::Machine&) {}, "spk-1", "no input device with id spk-1"},
        {[](sim::Machine& m) {
             // The simulated format becomes 16-bit integer, which the meter refuses because it
             // reads 32-bit float samples.
             m.inputs[0].type = mivo::audio::SampleType::int16;
             m.inputs[0].bits = 16;
         },
         "mic-1", "the device does not mix in 32-bit float"},
        {[](sim::Machine& m) { m.faults.push_back({"capture_format", "", {kGone, "the device is no longer there"}, 0}); },
         "mic-1", "no mix format (the device is no longer there)"},
        {[](sim::Machine& m) { m.faults.push_back({"open_capture", "", {kUnsupported, "that format is refused"}, 0}); },
         "mic-1", "could not open a meter (that format is refused)"},
        {[](sim::Machine& m) { m.faults.push_back({"start", "", {kFailed, "the device is busy"}, 0}); }, "mic-1",
         "could not start a meter (the device is busy)"},
        {[](sim::Machine& m) { m.faults.push_back({"reachable", "", {kUnreachable, "the sound system does not answer"}, 0}); },
         "mic-1", "no device enumerator: the sound system does not answer"},
    };
    for (const auto& c : cases) {
        auto m = testing::two_device_machine();
        c.script(m);
        install(m);
        auto meter = open_level_meters(backend, c.id);
        ASSERT_FALSE(meter);
        EXPECT_EQ(meter.error().kind, ErrorKind::plain);
        EXPECT_EQ(meter.error().text, c.want);
    }
    // A meter that does not answer within a second.
    auto m = testing::two_device_machine();
    // Opening takes ten simulated seconds against the one-second limit, so the caller gives up
    // while the open is still under way.
    m.delays["open_capture"] = 10s;
    install(m);
    auto slow = while_ticking([&] { return open_level_meters(backend, "mic-1"); });
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().text, "a meter on mic-1 did not open within a second");
    // The meter left behind ends on its own once its device answers.
    clock.advance(20s);
    // This is a real sleep, not simulated time; it gives the abandoned meter's thread a chance to
    // run before the fixture is torn down.
    std::this_thread::sleep_for(50ms);
}

// A raise only replaces a smaller value: 0.25 does not lower 0.5, and NaN is ignored. Once 0.5 is
// taken the cell starts over, so the later 0.1 is stored even though it is smaller than the old
// peak.
TEST(PeakCell, RaiseNeverBringsBackATakenValue) {
    PeakCell c;
    c.raise(0.5f);
    c.raise(0.25f);
    c.raise(std::nanf(""));
    EXPECT_EQ(c.take(), 0.5f);
    c.raise(0.1f);
    EXPECT_EQ(c.take(), 0.1f);
}

class MeetingAppsTest : public SimFixture {
protected:
    // Each session is a device id, a process id and whether it is active. Process 99 is set as our
    // own, so that tests can check that it is left out.
    void machine(std::vector<sim::Session> sessions, std::map<std::uint32_t, std::string> processes) {
        auto m = testing::two_device_machine();
        m.sessions = std::move(sessions);
        m.processes = std::move(processes);
        m.own_process_id = 99;
        install(m);
    }
    // Success and failure both become one string, so a test can compare the whole list at once,
    // order and flags included.
    std::string sources() {
        auto list = list_sources_body(*backend);
        if (!list) return "failed: " + list.error().error.text;
        return records::write_sources(*list);
    }
};

// Processes with the same label merge into one record, which takes the id of the active one: Teams
// 30 and 31 become id 31. Discord holds the microphone, but its playback session is inactive, so
// micOpen stays false. Chrome has no playback session and is listed for its microphone alone. The
// playing vlc.exe still lands behind the idle meeting applications.
TEST_F(MeetingAppsTest, GroupingFlagsAndOrder) {
    machine({{"spk-1", 10, true},     // vlc playing
             {"spk-1", 11, false},    // idle player: dropped
             {"spk-1", 20, false},    // Zoom, inactive
             {"spk-1", 30, false},    // ms-teams inactive
             {"spk-1", 31, true},     // teams active: one Teams record with id 31
             {"spk-1", 40, false},    // discord plays through an inactive session
             {"spk-1", 99, true},     // ourselves
             {"spk-1", 0, true},      // system sounds
             {"mic-1", 40, true},     // discord holds the microphone
             {"mic-1", 50, true}},    // chrome holds the microphone without a render session
            {{10, "C:\\Program Files\\VLC\\vlc.exe"}, {11, "idle.exe"}, {20, "Zoom.exe"}, {30, "ms-teams.exe"},
             {31, "Teams.exe"}, {40, "Discord.exe"}, {50, "chrome.exe"}, {99, "mivo.exe"}});
    EXPECT_EQ(sources(),
              R"([{"id":"31","name":"Microsoft Teams","meetingApp":true,"active":true,"inCall":true,"micOpen":false},)"
              R"({"id":"50","name":"Chrome","meetingApp":true,"active":false,"inCall":false,"micOpen":true},)"
              R"({"id":"40","name":"Discord","meetingApp":true,"active":false,"inCall":false,"micOpen":false},)"
              R"({"id":"20","name":"Zoom","meetingApp":true,"active":false,"inCall":false,"micOpen":false},)"
              R"({"id":"10","name":"vlc.exe","meetingApp":false,"active":true,"inCall":false,"micOpen":false}])");
    // Teams plays while only Chrome and Discord hold a microphone: not in a call.
    const Detection d = detect_meeting_app(*backend);
    // Detection names the applications that are playing, so Chrome, Discord and Zoom are absent
    // although the source list has them.
    EXPECT_EQ(d.names, (std::vector<std::string>{"Microsoft Teams", "vlc.exe"}));
    EXPECT_FALSE(d.in_call);
    EXPECT_FALSE(d.elsewhere);
}

// The same Discord process now has an active playback session, and that is what turns both inCall
// and micOpen true. The lower-case program name still finds its label.
TEST_F(MeetingAppsTest, ChatApplicationNeedsItsOwnActiveSessionForTheMicrophone) {
    machine({{"spk-1", 40, true}, {"mic-1", 40, true}}, {{40, "discord.exe"}});
    EXPECT_EQ(sources(), R"([{"id":"40","name":"Discord","meetingApp":true,"active":true,"inCall":true,"micOpen":true}])");
    EXPECT_TRUE(detect_meeting_app(*backend).in_call);
}

// A machine without outputs gives an empty list and no error, while unreadable sessions fail the
// listing. Detection has no error to return and answers with no names instead.
TEST_F(MeetingAppsTest, NoOutputAndFailures) {
    auto m = testing::two_device_machine();
    m.outputs.clear();
    install(m);
    EXPECT_EQ(sources(), "[]");
    install(testing::two_device_machine());
    backend->add_fault(sim::Fault{"sessions", "spk-1", mivo::audio::Error{mivo::audio::Error::Kind::failed, "the sessions could not be read"}, 0});
    EXPECT_EQ(sources(), "failed: the sessions could not be read");
    EXPECT_TRUE(detect_meeting_app(*backend).names.empty());
}

// Programs are matched by their full file name, ignoring case. "zoom" without its extension is
// unknown and serves as its own label, and "zoom.exe.bak" does not match on its beginning.
TEST(MeetingApps, Table) {
    EXPECT_EQ(app_label_for_program("ZOOM.EXE"), "Zoom");
    EXPECT_EQ(app_label_for_program("teams.exe"), "Microsoft Teams");
    EXPECT_EQ(app_label_for_program("zoom"), "zoom");
    EXPECT_TRUE(meeting_app_for_program("Slack.exe")->chat);
    EXPECT_FALSE(meeting_app_for_program("msedge.exe")->chat);
    EXPECT_FALSE(meeting_app_for_program("zoom.exe.bak"));
    SourceApp a{"1", "Zoom", true, true, true, false};
    EXPECT_TRUE(matches_microphone_app(a, {"zoom"}));
    // An application that is not playing does not match, even when its label is among the
    // microphone holders.
    a.active = false;
    EXPECT_FALSE(matches_microphone_app(a, {"Zoom"}));
    // Processes 1 and 3 share a name and give one label. The result is in byte order, where the
    // capital "Z" comes before the small "b".
    EXPECT_EQ(microphone_app_labels({{1, "b.exe"}, {2, "zoom.exe"}, {3, "b.exe"}}),
              (std::vector<std::string>{"Zoom", "b.exe"}));
}

}  // namespace
}  // namespace mivo::capture::audio
