// Failure texts, device choice merge, version line, output list, privacy switches, timeline texts.
#include <gtest/gtest.h>

#include "capture/audio/capture_failure.hpp"
#include "capture/audio/capture_halves.hpp"
#include "capture/audio/device_choice_merge.hpp"
#include "capture/audio/device_timeline.hpp"
#include "capture/audio/machine.hpp"
#include "capture/audio/mic_privacy.hpp"
#include "tests/capture/audio/sim_fixture.hpp"

namespace mivo::capture::audio {
namespace {

using testing::SimFixture;
namespace sim = mivo::audio::sim;

// A refused error is shown with a "permission denied: " prefix and classed as denied, while a
// plain one shows its bare text and is classed as failed. The stored text stays without the
// prefix, so "x" becomes "permission denied: x" when it is rendered.
TEST(CaptureFailure, ShownTextAndClass) {
    const CaptureError refused{ErrorKind::refused, "x"};
    const CaptureError plain{ErrorKind::plain, "x"};
    EXPECT_EQ(capture_error_text(refused), "permission denied: x");
    EXPECT_EQ(capture_error_text(plain), "x");
    EXPECT_EQ(class_of(refused), FailureClass::denied);
    EXPECT_EQ(class_of(plain), FailureClass::failed);
    // The layer's own text is kept and the Windows build requirement goes in front of it. The kind
    // stays unsupported, which tells it apart from a plain error, yet its class is still failed.
    const mivo::audio::Error e{mivo::audio::Error::Kind::unsupported, "this machine offers no per-process loopback"};
    const CaptureError pp = per_process_refused(e);
    EXPECT_EQ(pp.kind, ErrorKind::unsupported);
    EXPECT_EQ(pp.text, "per-process audio needs Windows 10 build 20348 or newer: this machine offers no per-process loopback");
    EXPECT_EQ(class_of(pp), FailureClass::failed);
    EXPECT_EQ(layer_failure(mivo::audio::Error{mivo::audio::Error::Kind::failed, "the sound card stopped"}),
              (CaptureError{ErrorKind::plain, "the sound card stopped"}));
}

// An id names a process when it is a decimal number that fits 32 bits, with an optional leading
// plus. "4294967295" is the largest accepted value and "4294967296" overflows to no process. A
// lone "+", a minus sign or trailing letters also give none. "0" does parse, so callers must tell
// process 0 from an absent id.
TEST(CaptureHalves, SourceIdNamesAProcess) {
    struct Case {
        std::optional<std::string> id;
        std::optional<std::uint32_t> pid;
    } cases[] = {{"1234", 1234u},   {"+1234", 1234u},      {"system", {}}, {"", {}},         {"-5", {}},
                 {"+", {}},         {"4294967295", 4294967295u},   {"4294967296", {}}, {std::nullopt, {}},
                 {"12a", {}},       {"0", 0u}};
    // The printed id identifies the failing row, with a marker for the row that has no id at all.
    for (const auto& c : cases) EXPECT_EQ(source_process_id(c.id), c.pid) << c.id.value_or("<none>");
}

TEST(CaptureHalves, CombiningOutcomes) {
    // The kind and the class are set separately here: the kind decides the shown text, and the
    // class ends up as the missing reason in the device entry.
    const HalfFailure mic_fail{CaptureError{ErrorKind::refused, std::string(kMicAccessText)}, FailureClass::denied};
    const HalfFailure sys_fail = plain_failure("sys broke");
    // Neither live: the microphone's error first, then the meeting's sound's, then "nothing".
    EXPECT_EQ(combine_half_outcomes(HalfFailed{mic_fail}, HalfFailed{sys_fail}).error(), mic_fail.error);
    // A half that is off carries no error, so the other half's failure is the one returned.
    EXPECT_EQ(combine_half_outcomes(HalfOff{}, HalfFailed{sys_fail}).error(), sys_fail.error);
    auto none = combine_half_outcomes(HalfOff{}, HalfOff{});
    EXPECT_EQ(none.error().kind, ErrorKind::nothing);
    EXPECT_EQ(none.error().text, "nothing to record: both channels are off");
    // One live half: the other's failure lands in the device choice.
    auto r = combine_half_outcomes(HalfFailed{mic_fail}, HalfOpened{HalfReport{"Speakers", "spk", true}});
    // One failed half does not fail the whole outcome as long as the other one opened. The opened
    // half's report is copied into its device entry, including the mark that it fell back to
    // another device.
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->mic_live);
    EXPECT_TRUE(r->system_live);
    EXPECT_EQ(r->devices.output.name, "Speakers");
    EXPECT_EQ(r->devices.output.uid, "spk");
    EXPECT_TRUE(r->devices.output.fell_back);
    EXPECT_EQ(r->devices.mic.missing, records::MicFailure::Denied);
    // The device entry stores the text as shown to the user, prefix included, not the bare error
    // text.
    EXPECT_EQ(r->devices.mic.error, "permission denied: " + std::string(kMicAccessText));
    // Pending counts as live and leaves the entries empty.
    auto p = combine_half_outcomes(HalfPending{}, HalfOff{});
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->mic_live);
    EXPECT_EQ(p->devices.mic.name, "");
    EXPECT_FALSE(p->devices.mic.missing.has_value());
}

// The two flags say which halves were rebuilt, the microphone first and the output second. A half
// whose flag is false must keep its old entry, since the fresh choice does not describe the device
// it still records from.
TEST(DeviceChoiceMerge, TakesOverOnlyRebuiltHalves) {
    records::DeviceChoice old{{"Mic A", "ma", false, std::nullopt, ""}, {"Out A", "oa", true, records::MicFailure::Failed, "gone"}};
    records::DeviceChoice fresh{{"Mic B", "mb", true, records::MicFailure::Denied, "no"}, {"Out B", "ob", false, std::nullopt, ""}};
    auto c = old;
    merge_device_choice(c, fresh, false, false);
    // Comparing the written JSON covers all the fields that are saved, without listing them one by
    // one.
    EXPECT_EQ(json::write(c), json::write(old));
    c = old;
    merge_device_choice(c, fresh, false, true);
    EXPECT_EQ(c.mic.name, "Mic A");
    EXPECT_EQ(c.mic.uid, "ma");
    EXPECT_EQ(c.mic.error, "");
    EXPECT_EQ(c.output.name, "Out B");
    // The output entry is replaced as a whole. The old entry had a Failed reason and the text
    // "gone", and both must disappear, or a working output would still be reported as missing.
    EXPECT_FALSE(c.output.missing.has_value());
    EXPECT_EQ(c.output.error, "");
    c = old;
    merge_device_choice(c, fresh, true, true);
    EXPECT_EQ(json::write(c), json::write(fresh));
}

// The value must equal "deny" once case and surrounding whitespace are ignored. The trimming
// covers Unicode spaces such as U+00A0 and U+3000 as well as tabs. Whitespace inside the word is
// not removed, longer words do not match, and a value with 70 leading spaces does not count as a
// denial.
TEST(MicPrivacy, ConsentValues) {
    struct Case {
        std::string value;
        bool denies;
    } cases[] = {{"Deny", true},   {"DENY", true},       {" deny\t", true},   {"\u00a0deny\u3000", true},
                 {"Denied", false}, {"Allow", false},     {"", false},         {"de ny", false},
                 {std::string(70, ' ') + "deny", false}};
    for (const auto& c : cases) EXPECT_EQ(consent_denies(c.value), c.denies) << "'" << c.value << "'";
}

// The fixture adds nothing of its own; it gives these tests a suite name and the simulated
// backend.
class PrivacyTest : public SimFixture {};

// The four slots stand for device, user, desktop apps and this app, in that order. When several
// deny, the earlier slot is reported: with slots 0 and 3 denying the answer is device, and with
// slots 2 and 3 it is desktop_apps. Absent values and "Allow" deny nothing.
TEST_F(PrivacyTest, PrecedenceNotReadOrder) {
    struct Case {
        std::array<std::optional<std::string>, 4> values;
        std::optional<MicPrivacy> want;
    } cases[] = {
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
        {{"Allow", " deny ", std::nullopt, std::nullopt}, MicPrivacy::user},
        {{"Deny", std::nullopt, std::nullopt, "Deny"}, MicPrivacy::device},
        {{std::nullopt, std::nullopt, "deny", "deny"}, MicPrivacy::desktop_apps},
        {{std::nullopt, "Allow", "Allow", "deny"}, MicPrivacy::this_app},
    };
    for (const auto& c : cases) {
        sim::Machine m;
        m.consent = c.values;
        install(m);
        EXPECT_EQ(microphone_privacy_state(*backend), c.want);
    }
    EXPECT_EQ(privacy_switch_text(MicPrivacy::desktop_apps), "\u00ablet desktop apps access your microphone\u00bb is off");
    EXPECT_EQ(privacy_switch_word(MicPrivacy::this_app), "thisApp");
}

class MachineTest : public SimFixture {};

// The line is built from registry-like values. Build 22000 is where the name changes to Windows
// 11, so 21999 still reads Windows 10. A blank DisplayVersion gives way to ReleaseId, and with
// neither the version word is left out. A build that is missing, negative or followed by letters
// empties the whole line, while "+19045" is read as 19045.
TEST_F(MachineTest, VersionLine) {
    struct Case {
        std::map<std::string, std::string> values;
        std::optional<std::uint32_t> ubr;
        std::string want;
    } cases[] = {
        {{{"CurrentBuild", "22631"}, {"DisplayVersion", "23H2"}}, 4317u, "Windows 11 23H2 (22631.4317)"},
        {{{"CurrentBuild", "19042"}, {"ReleaseId", "2009"}}, 1234u, "Windows 10 2009 (19042.1234)"},
        {{{"CurrentBuild", "19045"}}, 3803u, "Windows 10 (19045.3803)"},
        {{{"CurrentBuild", "22631"}, {"DisplayVersion", "23H2"}}, std::nullopt, "Windows 11 23H2 (22631)"},
        {{{"CurrentBuild", "21999"}, {"DisplayVersion", "X"}}, std::nullopt, "Windows 10 X (21999)"},
        {{{"CurrentBuild", "22000"}, {"DisplayVersion", "X"}}, std::nullopt, "Windows 11 X (22000)"},
        {{{"CurrentBuild", "22631a"}, {"DisplayVersion", "23H2"}}, 1u, ""},
        {{{"CurrentBuild", "-1"}}, 1u, ""},
        {{{"DisplayVersion", "23H2"}}, 1u, ""},
        {{{"CurrentBuild", "+19045"}, {"DisplayVersion", "   "}, {"ReleaseId", "22H2"}}, std::nullopt, "Windows 10 22H2 (19045)"},
    };
    for (const auto& c : cases) {
        sim::Machine m;
        m.version_values = c.values;
        // UBR is a number, not a string. Without it the line ends at the build, as in "(22631)",
        // with no dot.
        if (c.ubr) m.version_numbers["UBR"] = *c.ubr;
        install(m);
        EXPECT_EQ(windows_version_text(backend->os_version()), c.want);
    }
}

TEST_F(MachineTest, OutputListWithMarksAndCut) {
    sim::Machine m;
    m.outputs.push_back(testing::speakers("a", "Speakers"));
    // A device without a name still takes its place in the list, shown as "?".
    m.outputs.push_back(testing::speakers("b", ""));
    m.outputs.push_back(testing::speakers("c", "Headset"));
    m.default_output = "a";
    m.phone_output = "a";
    install(m);
    EXPECT_EQ(list_output_devices(*backend), "Speakers [default] [calls] \u00b7 ? \u00b7 Headset");
    EXPECT_EQ(list_outputs_with_timeout(backend), "Speakers [default] [calls] \u00b7 ? \u00b7 Headset");

    EXPECT_EQ(cut_to_chars(std::string(400, 'x'), 400), std::string(400, 'x'));
    // The ellipsis is added after the 400 kept characters, so a cut text is 401 characters long. A
    // text of exactly 400 is returned unchanged.
    EXPECT_EQ(cut_to_chars(std::string(401, 'x'), 400), std::string(400, 'x') + "\u2026");
    // Characters, not bytes.
    std::string cyr;
    // This letter takes two bytes in UTF-8, so 400 characters are 800 bytes. Counting bytes would
    // cut after 200 letters.
    for (int i = 0; i < 401; ++i) cyr += "\u0436";
    EXPECT_EQ(cut_to_chars(cyr, 400), cyr.substr(0, 800) + "\u2026");

    install(sim::Machine{});
    EXPECT_EQ(list_output_devices(*backend), "");
    // An unreachable sound system gives the same empty text as a machine without outputs, so the
    // text alone cannot tell the two apart.
    backend->add_fault(sim::Fault{"reachable", "", mivo::audio::Error{mivo::audio::Error::Kind::unreachable, "no answer"}, 0});
    EXPECT_EQ(list_output_devices(*backend), "");
}

TEST_F(MachineTest, SlowOutputListGivesEmptyText) {
    sim::Machine m;
    m.outputs.push_back(testing::speakers("a", "Speakers"));
    // The simulated listing takes three seconds, longer than the timed variant waits, so the
    // caller gets empty text instead of a late list.
    m.delays["endpoints"] = std::chrono::seconds(3);
    install(m);
    EXPECT_EQ(while_ticking([&] { return list_outputs_with_timeout(backend); }), "");
}

TEST(DeviceTimeline, LinesAndDetails) {
    RecordingSession s;
    RebuildTiming none;
    // The parts nest: 0.05s of stopping lies within the 0.1s of tearing down, and 0.2s of starting
    // lies within the 0.25s of opening. The last figure, 1.5, is how long before that the machine
    // had last announced something.
    RebuildTiming t3{3, 0.1, std::pair<std::string, double>{"stopping the microphone", 0.05}, 0.25, 0.2, 1.5};
    // With a single attempt and the optional parts absent, the line drops those clauses and says
    // that the device's own share was not measured.
    RebuildTiming t1{1, 0.1, std::nullopt, 0.25, std::nullopt, std::nullopt};
    auto i0 = open_stall_line(s, "12.3s in, 3.1s silent \u2014 the machine announced nothing");
    close_stall_line_after_rebuild(s, i0, 0.42, t3);
    EXPECT_EQ(s.stall_lines[0],
              "12.3s in, 3.1s silent \u2014 the machine announced nothing \u2014 back 0.42s after \u043c\u0438\u0432 went "
              "for it: 0.10s tearing the dead capture down (0.05s of it stopping the microphone), 0.25s opening the "
              "replacement over 3 attempts, 0.20s of that starting the device and waiting for its first sample; the "
              "machine had last said something 1.50s earlier");
    auto i1 = open_stall_line(s, "b");
    close_stall_line_after_device_move(s, i1, 1.0, t1);
    EXPECT_EQ(s.stall_lines[1],
              "b \u2014 \u043c\u0438\u0432 was moving the capture onto the device that was chosen; back 1.00s later: "
              "0.10s tearing the dead capture down, 0.25s opening the replacement (nothing here measures what the "
              "device took)");
    auto i2 = open_stall_line(s, "c");
    close_stall_line_by_itself(s, i2, 2.0);
    EXPECT_EQ(s.stall_lines[2], "c \u2014 back 2.00s later, without \u043c\u0438\u0432 doing anything");
    auto i3 = open_stall_line(s, "d");
    close_stall_line_meeting_ended(s, i3, 2.5);
    EXPECT_EQ(s.stall_lines[3], "d \u2014 still gone 2.50s later, when the meeting ended");
    // An empty timing means that no rebuild was recorded, so the line says so instead of printing
    // zeros.
    auto i4 = open_stall_line(s, "e");
    close_stall_line_after_rebuild(s, i4, 0.5, none);
    EXPECT_EQ(s.stall_lines[4],
              "e \u2014 back 0.50s after \u043c\u0438\u0432 went for it; what it went on is not known \u2014 the sound "
              "was back before the rebuild could be booked");
    // This is the sixth line and the last one stored. Later stalls get no index and only raise
    // more_stalls, which the timeline text reports at its end.
    open_stall_line(s, "f");
    EXPECT_FALSE(open_stall_line(s, "g"));
    EXPECT_FALSE(open_stall_line(s, "h"));
    EXPECT_EQ(s.more_stalls, 2u);
    EXPECT_TRUE(device_timeline_text(s).ends_with(" | f | and 2 more stall(s)"));
    // A rebuild without a line still moves the worst figures.
    s.back_worst_secs = 4.0;
    // The absent index is what a caller holds for a stall beyond the limit, so closing must accept
    // it. The worst return time rises from 4.0 to 5.5, and the slowest sound start stays at the
    // 0.2 from this timing.
    close_stall_line_after_rebuild(s, std::nullopt, 5.5, t3);
    EXPECT_EQ(s.back_worst_secs, 5.5);
    EXPECT_EQ(s.slowest_sound_secs, 0.2);
    // Applications: only line 2 set.
    set_stall_line_apps(s, 1, {"Zoom", "Chrome"});
    set_stall_line_apps(s, 0, {});
    EXPECT_EQ(device_events_text(s), "2: Zoom, Chrome");
    RecordingSession empty;
    EXPECT_EQ(device_timeline_text(empty), "");
    EXPECT_EQ(device_events_text(empty), "");
}

}  // namespace
}  // namespace mivo::capture::audio
