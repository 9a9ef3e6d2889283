/*
 * Checks the capture records' answers as whole strings, so a changed key name, key order or number
 * format fails here. Each case fills a plain struct, passes it to its writer and compares the
 * text, which also pins the defaults of the fields left unset. The records differ in how they show
 * an absent value: some keys are written as null, others are left out. The small rules that feed
 * these answers are checked beside them: peak clamping, the retry wait, the meeting app lookup and
 * the comparison of microphone choices.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/records/device_choice.hpp"
#include "core/records/device_lists.hpp"
#include "core/records/key_hooks.hpp"
#include "core/records/live_status.hpp"
#include "core/records/orphans.hpp"
#include "core/records/pill_pointer.hpp"
#include "core/records/run_summary.hpp"
#include "core/records/sound_sources.hpp"
#include "core/records/upload_reach.hpp"

using namespace mivo::records;

// Only some fields are set, so the rest of the golden text shows the defaults, such as -120.0 for
// unset decibel levels, null for unset durations and "system" as the source.
TEST(RunSummary, CleanRecordingGolden) {
    Summary s;
    s.path = "/d/recordings/m1.ogg";
    s.file_duration_sec = 61.2;
    s.wall_clock_sec = 61.25;
    s.bytes = 367000;
    s.mic_sec = 61.2;
    s.sys_sec = 61.2;
    s.mic_rate = 48000;
    s.mic_buffers = 6120;
    s.sys_buffers = 6120;
    // The cast widens a float, and the writer then prints the double in full: -31.7f becomes
    // -31.700000762939453. The peak of -3.25 is exact in binary and stays short.
    s.mic_mean_db = static_cast<double>(-31.7f);
    s.mic_peak_db = static_cast<double>(-3.25f);
    s.microphone = true;
    s.system = true;
    s.sys_heard = true;
    s.sys_path = "output";
    s.os = "Linux";
    s.slowest_sound_sec = 5.0;  // never written
    EXPECT_EQ(
        write_capture_summary(s),
        R"({"path":"/d/recordings/m1.ogg","fileDurationSec":61.2,"wallClockSec":61.25,"pausedSec":0.0,"pauses":0,)"
        R"("sleptSec":0.0,"sleeps":0,"lostSec":0.0,"bytes":367000,"stalls":0,"halvesDied":0,"halvesBack":0,)"
        R"("restarts":0,"restartsRecovered":0,"gaps":0,"longestGapSec":0.0,"gapsAt":[],"micSec":61.2,"sysSec":61.2,)"
        R"("micLateSec":0.0,"sysLateSec":0.0,"reanchors":0,"micRate":48000,"positionsCounted":0,"clocksRefused":0,)"
        R"("deviceChanges":0,"switches":0,"switchLostSec":0.0,"lastRestartError":"","stallHeard":"","stallPlaying":"",)"
        R"("backWorstSec":0.0,"slowestSoundSec":null,"micDownSec":null,"sysDownSec":null,"micReopenSec":null,)"
        R"("sysReopenSec":null,"halfBack":"","mime":"audio/ogg","micBuffers":6120,"sysBuffers":6120,"micLost":"",)"
        R"("sysLost":"","micMeanDb":-31.700000762939453,"micPeakDb":-3.25,"sysMeanDb":-120.0,"sysPeakDb":-120.0,)"
        R"("source":"system","microphone":true,"system":true,"micSpeechDb":-120.0,"micFloorDb":-120.0,)"
        R"("micSpeechSec":0,"sysHeard":true,"micSoundSec":0,"sysSoundSec":0,"sysPath":"output","os":"Linux",)"
        R"("outputs":""})");
}

// A non-finite number turns into null in place, so the surrounding structure survives: a gap with
// a NaN start is still a pair, [null,2.0], and its length is kept.
TEST(RunSummary, GapsAndNonFiniteNumbers) {
    Summary s;
    // The count and the list are separate fields; the test sets both so that they agree.
    s.gaps = 2;
    s.gaps_at = {{1.5, 0.25}, {std::nan(""), 2.0}};
    s.mic_down_sec = 4.0;
    s.mic_reopen_sec = 1.5;
    s.mic_mean_db = std::numeric_limits<double>::infinity();
    std::string text = write_capture_summary(s);
    EXPECT_NE(text.find(R"("gapsAt":[[1.5,0.25],[null,2.0]])"), std::string::npos);
    EXPECT_NE(text.find(R"("micDownSec":4.0,"sysDownSec":null,"micReopenSec":1.5,"sysReopenSec":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("micMeanDb":null)"), std::string::npos);
}

TEST(StartAnswer, TextAndValueForms) {
    Started st;
    st.path = "/r/1.ogg";
    // A set reason is written as its word, "denied", while the output half has none and gets null.
    // The error texts are plain strings and are empty when there is nothing to tell.
    st.devices.mic.missing = MicFailure::Denied;
    st.devices.mic.error = "permission denied: no";
    st.devices.output.name = "Speakers";
    st.devices.output.uid = "out-1";
    st.system = true;
    EXPECT_EQ(write_start_capture_answer(st),
              R"({"path":"/r/1.ogg","devices":{"mic":"","output":"Speakers","micUid":"","outputUid":"out-1",)"
              R"("micFellBack":false,"outputFellBack":false,"micMissing":"denied","outputMissing":null,)"
              R"("micError":"permission denied: no","outputError":""},"microphone":false,"system":true})");
    // The same devices go through the Value form here, whose keys come out sorted. The text form
    // above keeps its own fixed order, with mic and output first, so the two strings differ though
    // they carry the same data.
    EXPECT_EQ(mivo::json::write_value(write_device_choice(st.devices)),
              R"({"mic":"","micError":"permission denied: no","micFellBack":false,"micMissing":"denied","micUid":"",)"
              R"("output":"Speakers","outputError":"","outputFellBack":false,"outputMissing":null,"outputUid":"out-1"})");
}

// Covers the keys that come and go in the live status. An absent meeting id, a split of false and
// an absent write error leave their keys out, unlike micMissing, which stays as null.
TEST(LiveStatusWrite, MeetingAndSplitRecordings) {
    LiveStatus st;
    st.recording = true;
    st.elapsed_sec = 12.0;
    st.written_sec = 11.98;
    // Peaks are capped at full scale, so 1.7 is reported as 1.0, while 0.5 passes unchanged.
    st.level = reported_peak(1.7f);
    st.mic_level = reported_peak(0.5f);
    st.recovering = true;
    st.sources.mic = st.sources.mic_live = true;
    st.sources.sys_elsewhere = CaptureSource{SourceKind::App, "Zoom"};
    st.meeting_id = "m1";
    st.started_at = 1700000000123u;
    st.path = "/r/m1.ogg";
    EXPECT_EQ(write_capture_live_status(st),
              R"({"recording":true,"paused":false,"elapsedSec":12.0,"writtenSec":11.98,"level":1.0,"micLevel":0.5,)"
              R"("stalled":false,"recovering":true,"pendingStop":false,"sources":{"mic":true,"sys":false,"micLive":true,)"
              R"("sysLive":false,"micSilent":false,"sysSilent":false,"micEverHeard":false,"sysEverHeard":false,)"
              R"("sysHeardSec":0.0,"sysElsewhere":{"kind":"app","name":"Zoom"},"micSpeechSec":0},"devices":{"mic":"",)"
              R"("output":"","micUid":"","outputUid":"","micFellBack":false,"outputFellBack":false,"micMissing":null,)"
              R"("outputMissing":null,"micError":"","outputError":""},"meetingId":"m1","startedAt":1700000000123,)"
              R"("path":"/r/m1.ogg"})");
    st.split = true;
    st.meeting_id.reset();
    // The first 39 characters reach just past "paused", which is enough to show that split sits
    // directly after recording.
    EXPECT_EQ(write_capture_live_status(st).substr(0, 39), R"({"recording":true,"split":true,"paused")");
    EXPECT_EQ(write_capture_live_status(st).find("meetingId"), std::string::npos);
    // A failed write is told last, and only while there is one.
    st.write_error = "writing the recording failed 2 time(s): No space left on device";
    const std::string failed = write_capture_live_status(st);
    // The expected tail is 98 characters long, closing brace included, so the match also proves
    // that nothing follows writeError. A changed path or message needs a new count.
    EXPECT_EQ(failed.substr(failed.size() - 98),
              R"("path":"/r/m1.ogg","writeError":"writing the recording failed 2 time(s): No space left on device"})");
    // A NaN peak is reported as full scale, not as silence or null.
    EXPECT_EQ(reported_peak(std::nanf("")), 1.0);
}

TEST(DeviceListsWrite, ListsAndLevels) {
    DeviceLists none;
    EXPECT_EQ(write_device_lists(none), R"({"inputs":[],"outputs":[],"defaultInput":null,"defaultOutput":null,"watched":false})");
    // The quotes inside the device name must come out escaped, or the answer would stop being
    // valid JSON.
    DeviceLists some{{{"in-1", "Mic \"USB\""}}, {{"o", "Speakers"}}, "in-1", "o", true};
    EXPECT_EQ(write_device_lists(some),
              R"({"inputs":[{"uid":"in-1","name":"Mic \"USB\""}],"outputs":[{"uid":"o","name":"Speakers"}],)"
              R"("defaultInput":"in-1","defaultOutput":"o","watched":true})");
    MicLevels levels;
    EXPECT_EQ(write_mic_levels_answer(levels), R"({"levels":{},"refused":{},"shut":0})");
    // These levels are floats written in short form: 0.1f gives 0.1, not the longer digits of its
    // widened double. The capture summary treats its decibel values differently.
    levels.levels = {{"a", 0.1f}, {"b", 1.0f}, {"c", 0.0f}};
    levels.refused = {{"bt", "a Bluetooth microphone is not metered"}};
    levels.shut = 2;
    EXPECT_EQ(write_mic_levels_answer(levels),
              R"({"levels":{"a":0.1,"b":1.0,"c":0.0},"refused":{"bt":"a Bluetooth microphone is not metered"},"shut":2})");
}

// For a file without an end record the whole "ended" key is left out, while an unknown duration is
// still written as null.
TEST(OrphansWrite, FilesEndedAndRetry) {
    Orphans o;
    EXPECT_EQ(write_orphans_answer(o), R"({"files":[],"inventory":[],"retryInMs":null})");
    OrphanFile sealed{"/r/a.ogg", "a", 1000, 1700000000.5, 12.0, true, std::nullopt};
    // Five values go in but four keys come out: of the empty optional and the NaN, one is left out
    // and the other is written as null.
    OrphanFile crashed{"/r/b.ogg", "b", 10, 1700000001.25, std::nullopt, false,
                       Ended{"crash", 1700000001.0, std::nullopt, std::nan(""), true}};
    o.files = {sealed, crashed};
    o.inventory = {"/r/a.ogg", "/r/b.ogg", "/r/c.ogg"};
    o.retry_in_ms = 6501;
    EXPECT_EQ(write_orphans_answer(o),
              R"({"files":[{"path":"/r/a.ogg","name":"a","bytes":1000,"modifiedAt":1700000000.5,"durationSec":12.0,"sealed":true},)"
              R"({"path":"/r/b.ogg","name":"b","bytes":10,"modifiedAt":1700000001.25,"durationSec":null,"sealed":false,)"
              R"("ended":{"cause":"crash","aliveAt":1700000001.0,"sleptSinceSec":null,"duringStop":true}}],)"
              R"("inventory":["/r/a.ogg","/r/b.ogg","/r/c.ogg"],"retryInMs":6501})");
}

// The wait is what remains of ten seconds, cut to whole milliseconds, plus one. At 3.5 s that is
// 6500 + 1 = 6501. At 9 s and 1 ns, 999.999999 ms is cut to 999 and gives 1000. Once ten seconds
// are reached the wait is 0, without the extra millisecond.
TEST(OrphansWrite, RetryWait) {
    struct Case {
        std::uint64_t secs;
        std::uint32_t nanos;
        std::uint64_t wait;
    } cases[] = {{3, 500'000'000, 6501}, {0, 0, 10001}, {9, 0, 1001}, {9, 1, 1000}, {9, 999'999'999, 1}, {10, 0, 0}};
    for (const auto& c : cases) EXPECT_EQ(orphan_retry_wait_ms(c.secs, c.nanos), c.wait) << c.secs << "s " << c.nanos;
}

TEST(SmallRecords, Writers) {
    EXPECT_EQ(write_sources({}), "[]");
    Source zoom{"4242", "Zoom", true, true, true, false};
    EXPECT_EQ(write_sources({zoom}),
              R"([{"id":"4242","name":"Zoom","meetingApp":true,"active":true,"inCall":true,"micOpen":false}])");
    // The lookup ignores letter case. It returns a pointer that is null for an unknown program, so
    // this check comes before others dereference their results.
    ASSERT_NE(find_meeting_app("Zoom.EXE"), nullptr);
    EXPECT_EQ(find_meeting_app("ms-teams.exe")->name, "Microsoft Teams");
    EXPECT_EQ(find_meeting_app("slack.exe")->group, 2);
    EXPECT_EQ(find_meeting_app("notepad.exe"), nullptr);
    // The sent count is capped at the total: 2000 of 1500 is reported as 1500, so progress can't
    // pass the end.
    EXPECT_EQ(serialize_upload_progress({"r1", 2000, 1500}), R"({"recordingId":"r1","sent":1500,"total":1500})");
    EXPECT_EQ(serialize_point(std::nullopt), "null");
    EXPECT_EQ(serialize_point(PillPointer{12.5, 3.0}), R"({"x":12.5,"y":3.0})");
    EXPECT_EQ(serialize_key_hook_state({}), R"({"ctrl":0,"win":0,"both":0,"unheard":0,"rehooked":0})");
    EXPECT_EQ(serialize_trigger_refusal({"altgr", "AltGr+Space"}), R"({"why":"altgr","keys":"AltGr+Space"})");
}

// When both sides have a uid, equal uids decide, even if the names differ. A uid on one side only
// makes the choices differ despite equal names. Whether a microphone is missing also counts, but
// the reason does not: denied and no device compare as the same.
TEST(SameMicChoice, Table) {
    // Fills only the microphone half and leaves the output half at its defaults, so the table says
    // nothing about outputs.
    auto choice = [](std::string mic, std::string uid, std::optional<MicFailure> missing = std::nullopt) {
        DeviceChoice c;
        c.mic.name = std::move(mic);
        c.mic.uid = std::move(uid);
        c.mic.missing = missing;
        return c;
    };
    EXPECT_TRUE(same_mic_choice(choice("Mic", ""), choice("Mic", "")));
    EXPECT_TRUE(same_mic_choice(choice("A", "u1"), choice("B", "u1")));
    EXPECT_FALSE(same_mic_choice(choice("Mic", "u1"), choice("Mic", "")));
    EXPECT_FALSE(same_mic_choice(choice("Mic", "", MicFailure::Denied), choice("Mic", "")));
    EXPECT_TRUE(same_mic_choice(choice("Mic", "", MicFailure::Denied), choice("Mic", "", MicFailure::NoDevice)));
    EXPECT_TRUE(same_mic_choice(choice("", ""), choice("", "")));
}
