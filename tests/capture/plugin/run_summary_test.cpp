// The run summary from the finished file's figures and the session: every source in its key, and
// failed writes never dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capture/plugin/run_summary.hpp"

namespace mivo::capture::plugin {
namespace {

// One row: restart_text goes into the session's last_failure_text and write_failure into the
// summary inputs. expected is the single last_restart_error text that must come of both, empty
// when neither is set.
struct SummaryCase {
    std::optional<std::string> restart_text;
    std::optional<std::string> write_failure;
    std::string expected;
};

TEST(RunSummary, WriteFailuresStandBesideTheRestartText) {
    const std::vector<SummaryCase> cases = {
        {std::nullopt, std::nullopt, ""},
        {"the microphone stopped delivering", std::nullopt, "the microphone stopped delivering"},
        {std::nullopt, "Input/output error", "writing the recording failed 3 time(s): Input/output error"},
        {"the microphone stopped delivering", "Input/output error",
         "the microphone stopped delivering | writing the recording failed 3 time(s): Input/output error"},
        // A full disk says so first, so that the pages can tell it in their own words.
        {std::nullopt, "No space left on device",
         "the disk was full: writing the recording failed 3 time(s) (No space left on device)"},
        {"the microphone stopped delivering", "No space left on device",
         "the microphone stopped delivering | the disk was full: writing the recording failed 3 time(s) (No space left on device)"},
    };
    for (const auto& c : cases) {
        mix::RunFigures f;
        // A microphone that began late lost 0.07 s; the disk lost 2.5 s besides.
        f.lost_sec = 2.57;
        // Set in every row, even those without a write failure, so the else branch below proves
        // that the figure is held back rather than merely missing.
        f.write_lost_sec = 2.5;
        RecordingSession s;
        s.last_failure_text = c.restart_text;
        SummaryInputs in{f, s, {}, false, 1.0};
        in.write_failure = c.write_failure;
        // The count is 3 in every row too. The first two rows still expect no "3 time(s)", because
        // the presence of the failure text decides whether failed writes are told, not the count.
        in.write_failures = 3;
        const records::Summary r = build_run_summary(in);
        EXPECT_EQ(r.last_restart_error, c.expected);
        // The disk's own part of lostSec stands beside it exactly when a write failed.
        const std::string answer = records::write_capture_summary(r);
        if (c.write_failure) {
            EXPECT_EQ(r.write_lost_sec, 2.5);
            // Searched as raw text because the parsed object would lose the key order:
            // writeLostSec has to come straight after lostSec and before bytes. No disk-slow keys
            // come between them, as this run's slow figures are left at their defaults.
            EXPECT_NE(answer.find(R"("lostSec":2.57,"writeLostSec":2.5,"bytes":)"), std::string::npos) << answer;
        } else {
            EXPECT_EQ(r.write_lost_sec, std::nullopt);
            EXPECT_EQ(answer.find("writeLostSec"), std::string::npos) << answer;
        }
    }
}

TEST(RunSummary, ASlowDiskStandsBesideTheLossItCost) {
    mix::RunFigures f;
    f.disk_slow_sec = 12.25;
    f.disk_slowest_sec = 3.5;
    RecordingSession s;
    SummaryInputs in{f, s, LevelSnapshot{}, false, 45.0};
    const std::string answer = records::write_capture_summary(build_run_summary(in));
    // Slow-disk time brings writeLostSec out as well, here as 0.0, although in.write_failure is
    // unset.
    EXPECT_NE(answer.find(R"("lostSec":0.0,"writeLostSec":0.0,"diskSlowSec":12.25,"diskSlowestSec":3.5,"bytes":)"),
              std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("the disk"), std::string::npos) << "a slow disk is no failure: " << answer;
    // With both figures at zero the keys are left out altogether; the prefix "diskSlow" searched
    // for below matches diskSlowSec and diskSlowestSec alike.
    f.disk_slow_sec = 0;
    f.disk_slowest_sec = 0;
    SummaryInputs fast{f, s, LevelSnapshot{}, false, 45.0};
    EXPECT_EQ(records::write_capture_summary(build_run_summary(fast)).find("diskSlow"), std::string::npos);
}

TEST(RunSummary, KeysComeFromTheFiguresTheSessionAndTheMachine) {
    mix::RunFigures f;
    f.path = "/r/a.ogg";
    f.file_duration_sec = 12.5;
    f.bytes = 4096;
    f.gaps_at = {{1.5, 0.25}};
    f.gaps = 1;
    // A value that binary floating point holds exactly, so the float compares equal to the double
    // -6.5 after the trip through JSON text.
    f.mic_peak_db = -6.5f;
    f.sys_path = "output";
    RecordingSession s;
    s.paused_secs = 3.0;
    s.pauses = 2;
    s.awake.slept_secs = 40.0;
    s.awake.sleeps = 1;
    s.switches = 1;
    // Only the microphone gets a longest episode. Its 4.0 and 0.5 become micDownSec and
    // micReopenSec, while sysDownSec must stay null.
    KeptEpisode mic;
    mic.duration = 4.0;
    mic.reopen_secs = 0.5;
    s.longest_mic = mic;
    SummaryInputs in{f, s, LevelSnapshot{-20.0f, -60.0f, 9}, true, 9.5};
    in.source = "1234";
    in.microphone = true;
    in.system = false;
    in.os = "Linux";
    in.outputs = "Speakers [default]";
    auto j = nlohmann::json::parse(records::write_capture_summary(build_run_summary(in)));
    // Counted before the lookups, since operator[] on a non-const json object inserts a null for
    // an absent key. A key added to or dropped from the summary changes this number.
    EXPECT_EQ(j.size(), 59u);
    EXPECT_EQ(j["path"], "/r/a.ogg");
    EXPECT_EQ(j["fileDurationSec"], 12.5);
    EXPECT_EQ(j["wallClockSec"], 9.5);
    EXPECT_EQ(j["pausedSec"], 3.0);
    EXPECT_EQ(j["pauses"], 2);
    EXPECT_EQ(j["sleptSec"], 40.0);
    EXPECT_EQ(j["gapsAt"], nlohmann::json::parse("[[1.5,0.25]]"));
    EXPECT_EQ(j["micPeakDb"], -6.5);
    EXPECT_EQ(j["micDownSec"], 4.0);
    EXPECT_EQ(j["micReopenSec"], 0.5);
    // Unmeasured values read as null here, unlike the disk keys, which are omitted.
    EXPECT_TRUE(j["sysDownSec"].is_null());
    EXPECT_TRUE(j["slowestSoundSec"].is_null());
    EXPECT_EQ(j["micSpeechDb"], -20.0);
    EXPECT_EQ(j["micFloorDb"], -60.0);
    EXPECT_EQ(j["micSpeechSec"], 9);
    EXPECT_EQ(j["sysHeard"], true);
    // The source stays a string even when it is all digits.
    EXPECT_EQ(j["source"], "1234");
    EXPECT_EQ(j["system"], false);
    EXPECT_EQ(j["sysPath"], "output");
    EXPECT_EQ(j["switches"], 1);
    EXPECT_EQ(j["os"], "Linux");
    EXPECT_EQ(j["outputs"], "Speakers [default]");
    EXPECT_EQ(j["mime"], "audio/ogg");
}

}  // namespace
}  // namespace mivo::capture::plugin
