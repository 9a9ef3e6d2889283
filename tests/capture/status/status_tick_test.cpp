// The status tick on a virtual clock: stalls and their lines, progress, levels, liveness, the playing
// probe and the held silence of the meeting's sound; the idle answer byte for byte.
#include "capture/status/status_tick.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "capture/mix/mixer.hpp"
#include "capture/session/session_accounting.hpp"
#include "capture/session/session_levels.hpp"
#include "capture/audio/device_timeline.hpp"
#include "core/records/live_status.hpp"
#include "tests/support/log_lines.hpp"

namespace mivo::capture::status {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Drives the status tick over a mixer whose sink discards everything, and checks both the answer
// and the marks left in the session. A test moves audio by setting track positions, moves time
// with advance(), then ticks; a first tick usually fixes the position from which silence is
// counted. Session, mixer, probe and event list live on between ticks, so the order of these calls
// decides whether a stall opens, goes on or ends. The last two tests need no fixture: they check
// the idle answer and the probe's run of equal answers directly.
class NullSink final : public capture::FrameSink {
public:
    // An empty packet counts as success: the tests place the tracks by hand and need no encoded
    // bytes.
    Result<std::span<const std::uint8_t>> encode(std::span<const float>) override { return std::span<const std::uint8_t>(); }
    Status write_packet(std::span<const std::uint8_t>, std::uint64_t) override { return {}; }
    Status close(std::uint64_t) override { return {}; }
    const std::filesystem::path& path() const override { return path_; }
    capture::WriteState write_state() const override { return state; }

    capture::WriteState state;  // what the writes come to, as the test sets it

private:
    std::filesystem::path path_ = "/tmp/rec.ogg";
};

// Track positions are sample counts at this rate, so 2 * kRate stands for two seconds.
constexpr std::uint64_t kRate = 48'000;

class TickTest : public ::testing::Test {
protected:
    TickTest() {
        auto null_sink = std::make_unique<NullSink>();
        // Taken before the move, since the mixer owns the sink afterwards; the pointer is good
        // only while the mixer keeps it.
        sink = null_sink.get();
        auto m = mix::create_mixer("/tmp/rec.ogg", std::move(null_sink));
        // Both tracks need levels before the first tick or written(), because the helpers below
        // dereference what level_track_of gives.
        m->tracks[0].levels = make_session_levels();
        m->tracks[1].levels = make_session_levels();
        mixer = mix::share_mixer(std::move(m));
        SessionStart start;
        session = new_recording_session(start, clock.boot(), clock);
    }

    // The tick has to work on the fixture's own session and probe, not on copies: the tests read
    // back what it changed there, even a probe swapped for a new one.
    TickContext ctx() {
        return TickContext{session, *mixer, capture_exists, events.get(), probe, clock,
                           [this] { return capture_ms; }, [this] { ++queries; return finding; },
                           [this](std::function<void()> body) {
                               ++starts;
                               // The body runs inside the start call, so an answer is there before
                               // the tick goes on. With run_probe false the start still reports
                               // success, but no answer comes.
                               if (run_probe) body();
                               return true;
                           }};
    }
    StatusTick tick(bool keep_levels = false) {
        auto c = ctx();
        return capture_status_tick(c, keep_levels);
    }
    void advance(std::chrono::milliseconds d) {
        // Both clocks must move together: the session is given clock.boot(), while device events
        // and probe asks are stamped with capture_ms.
        clock.advance(d);
        capture_ms += static_cast<std::uint64_t>(d.count());
    }
    // Both tracks reach `secs` of audio.
    void written(double secs, bool sys_sound = true) {
        auto m = mixer->lock();
        // Sets the position to `secs`, it does not add: written(2.0) after written(1.0) is one
        // more second. With sys_sound false last_sound_end stays behind, so the stretch after it
        // counts as zeroes.
        const auto end = static_cast<std::uint64_t>(secs * kRate);
        m->tracks[0].end = end;
        m->tracks[1].end = end;
        if (sys_sound) level_track_of(m->tracks[1].levels.get())->last_sound_end = end;
    }
    // Half 0 is the microphone, half 1 the meeting's sound. The lock ends on return while the
    // reference lives on, so use it only where nothing else works on the mixer.
    LevelTrack& level(int half) {
        auto m = mixer->lock();
        return *level_track_of(m->tracks[static_cast<std::size_t>(half)].levels.get());
    }
    std::string answer(const StatusTick& t) {
        OpenRecording r;
        r.path = "/tmp/rec.ogg";
        // The elapsed time is read at the moment of this call, not at the tick's.
        return records::write_capture_live_status(live_status(session, t, session_elapsed_secs(session, clock.boot()), r));
    }

    VirtualClock clock;
    NullSink* sink = nullptr;  // the mixer's; change its state under the mixer lock
    mix::SharedMixer mixer;
    RecordingSession session;
    std::shared_ptr<PlayingProbe> probe = std::make_shared<PlayingProbe>();
    std::shared_ptr<DeviceEventList> events = new_device_event_list();
    bool capture_exists = true;
    // Not zero at the start, so an ask stamped with it differs from a fresh probe's last_asked_ms
    // of 0.
    std::uint64_t capture_ms = 100'000;
    int starts = 0;
    int queries = 0;
    bool run_probe = true;
    PlayingFinding finding;
};

TEST_F(TickTest, SilenceLongerThanThreeSecondsOpensOneStallWithItsLine) {
    struct Case {
        std::chrono::milliseconds silence;
        bool stalled;
    };
    for (const Case c : {Case{2900ms, false}, Case{3100ms, true}}) {
        SCOPED_TRACE(c.silence.count());
        // Only the session is new in each case. The mixer keeps its positions, so in the second
        // case the tracks already stand at 1 s.
        session = new_recording_session(SessionStart{}, clock.boot(), clock);
        written(1.0);
        // Notes the position as the last progress. The silence runs from here: 2.9 s stays below
        // the threshold and 3.1 s is past it.
        tick();
        advance(c.silence);
        ::testing::internal::CaptureStderr();
        const StatusTick t = tick();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(t.stalled, c.stalled);
        EXPECT_EQ(session.stalls, c.stalled ? 1u : 0u);
        if (c.stalled) {
            ASSERT_EQ(session.stall_lines.size(), 1u);
            EXPECT_THAT(session.stall_lines[0], EndsWith("s silent \xE2\x80\x94 the machine announced nothing"));
            EXPECT_THAT(session.stall_lines[0], HasSubstr("3.1s silent"));
            EXPECT_THAT(err, HasSubstr("warning capture: the sound stopped: "));
            // An index into stall_lines, not a count: 0 is the first line, while nullopt means
            // that no line is open.
            EXPECT_EQ(session.open_line, std::optional<std::size_t>(0));
            EXPECT_EQ(session.apps_line, std::optional<std::size_t>(0));
            // A second tick of the same stall opens nothing new.
            advance(1s);
            EXPECT_TRUE(tick().stalled);
            EXPECT_EQ(session.stalls, 1u);
            EXPECT_EQ(session.stall_lines.size(), 1u);
            // Audio again: the stall ends and its line says it came back by itself.
            written(2.0);
            EXPECT_FALSE(tick().stalled);
            EXPECT_THAT(session.stall_lines[0], HasSubstr("back "));
            EXPECT_FALSE(session.stalled);
        } else {
            EXPECT_TRUE(session.stall_lines.empty());
        }
    }
}

TEST_F(TickTest, PausedOrPendingStopNeverStalls) {
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending);
        session = new_recording_session(SessionStart{}, clock.boot(), clock);
        if (pending)
            session.pending_stop = true;
        else
            session_pause(session, clock.boot());
        // For an active session this would be far beyond the three seconds that open a stall.
        advance(100s);
        const StatusTick t = tick();
        EXPECT_FALSE(t.stalled);
        EXPECT_EQ(session.stalls, 0u);
        EXPECT_FALSE(t.recovering);  // nothing written for more than 20 s
        EXPECT_TRUE(t.sources.mic_live);  // while inactive the flags follow the switches
    }
}

TEST_F(TickTest, RecentDeviceEventLowersTheThresholdToHalfASecond) {
    written(1.0);
    tick();
    // Stamped before the clock moves, so the event is 600 ms old at the tick: past the half
    // second, but well short of the usual three.
    events->record(DeviceEvent{capture_ms, fourcc('S', 't', 'o', 'p'), 1});
    advance(600ms);
    const StatusTick t = tick();
    EXPECT_TRUE(t.stalled);
    ASSERT_EQ(session.stall_lines.size(), 1u);
    // The event must reach the text too, not only the threshold.
    EXPECT_THAT(session.stall_lines[0], Not(EndsWith("the machine announced nothing")));
}

TEST_F(TickTest, DeviceMoveStallIsNotCountedAndEndsWhenTheRebuildIsApplied) {
    written(1.0);
    tick();
    session.move_pending = true;
    // Raising rebuilds_applied to 1 below, past this mark of 0, ends the move although neither
    // track has advanced.
    session.move_mark = 0;
    advance(4s);
    EXPECT_TRUE(tick().stalled);
    // A stop caused by a chosen device is shown and gets its line, but does not add to the count.
    EXPECT_EQ(session.stalls, 0u);
    ASSERT_EQ(session.stall_lines.size(), 1u);
    EXPECT_THAT(session.stall_lines[0],
                HasSubstr("\xD0\xBC\xD0\xB8\xD0\xB2 took the capture down for a device that was chosen"));
    mixer->lock()->rebuilds_applied = 1;
    advance(1s);
    const StatusTick t = tick();
    EXPECT_FALSE(t.stalled);
    EXPECT_FALSE(session.move_pending);
    EXPECT_FALSE(session.stalled);
    // The loss runs from the last progress, not from the tick that noticed it: 4 s until that tick
    // and 1 s until the rebuild is applied.
    EXPECT_NEAR(session.switch_lost_secs, 5.0, 1e-9);
    // Entry 0 is rewritten when the move ends, so the earlier wording is replaced and no second
    // line is added.
    EXPECT_THAT(session.stall_lines[0], HasSubstr("moving the capture onto the device that was chosen"));
}

TEST_F(TickTest, SeventhStallIsCountedWithoutALine) {
    double secs = 1.0;
    for (int i = 0; i < 7; ++i) {
        written(secs);
        // From the second pass on, this tick sees the track one second further and ends the
        // previous stall; without it the silences would merge into one.
        tick();
        advance(4s);
        EXPECT_TRUE(tick().stalled);
        secs += 1.0;
    }
    EXPECT_EQ(session.stalls, 7u);
    EXPECT_EQ(session.stall_lines.size(), 6u);
    // Seven stalls are six lines and one that is only counted. The counted one has no line to
    // finish, so open_line is empty.
    EXPECT_EQ(session.more_stalls, 1u);
    EXPECT_EQ(session.open_line, std::nullopt);
    EXPECT_THAT(audio::device_timeline_text(session), EndsWith(" | and 1 more stall(s)"));
}

TEST_F(TickTest, LateGluedHalfCountsOneStallAndEndsItInTheSameTick) {
    written(1.0);
    tick();
    advance(40s);
    {
        // The inner scope gives the lock back before tick(), which works on the same mixer.
        auto m = mixer->lock();
        m->glue_count = 1;
    }
    session.last_progress_at = clock.boot();  // no silence of its own: only the glue tells
    ::testing::internal::CaptureStderr();
    const StatusTick t = tick();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(t.stalled);
    EXPECT_FALSE(session.stalled);
    EXPECT_EQ(session.stalls, 1u);
    EXPECT_TRUE(session.stall_lines.empty());
    EXPECT_THAT(err, HasSubstr("info capture: the machine stopped for 40s and capture came back on its own"));
    auto m = mixer->lock();
    EXPECT_EQ(m->gap_count, 1u);
    // Gaps are kept in samples: 40 s at 48 000 a second is 1 920 000. The entry in gaps_at holds
    // seconds instead.
    EXPECT_EQ(m->longest_gap, 40u * kRate);
    ASSERT_EQ(m->gaps_at.size(), 1u);
    EXPECT_DOUBLE_EQ(m->gaps_at[0].second, 40.0);
}

TEST_F(TickTest, PeaksFallByTheFactorOnlyForSingleFileRecordings) {
    struct Case {
        bool split;
        float second;
    };
    // A tick reads the peaks first and lowers them afterwards: the first gives 0.5, the second 0.5
    // * 0.55 = 0.275. With keep_levels true they stay at 0.5.
    for (const Case c : {Case{false, 0.5f * 0.55f}, Case{true, 0.5f}}) {
        SCOPED_TRACE(c.split);
        mixer->lock()->peaks = {0.5f, 0.25f};
        EXPECT_DOUBLE_EQ(tick(c.split).level, 0.5);
        const StatusTick t = tick(c.split);
        // The product is made in float and then widened; a double literal 0.275 would differ in
        // its last digits.
        EXPECT_DOUBLE_EQ(t.level, static_cast<double>(c.second));
    }
    // A peak above the range is cut to 1.0, and a NaN in the other half must not spread into the
    // common level.
    mixer->lock()->peaks = {1.7f, std::nanf("")};
    const StatusTick t = tick(true);
    EXPECT_DOUBLE_EQ(t.level, 1.0);
    EXPECT_DOUBLE_EQ(t.mic_level, 1.0);
}

TEST_F(TickTest, RecoveringDuringTheFirstTwentySecondsAfterProgress) {
    written(1.0);
    tick();
    // 19 s after the progress is inside the window and 21 s is outside. Silence alone does not end
    // it, though three seconds are enough for a stall.
    advance(19s);
    EXPECT_TRUE(tick().recovering);
    advance(2s);
    const StatusTick t = tick();
    EXPECT_FALSE(t.recovering);
    EXPECT_TRUE(t.stalled);
}

TEST_F(TickTest, MicrophoneOfExactZeroesIsSilentUntilOneSampleIsHeard) {
    LevelTrack& mic = level(0);
    mic.started = true;
    mic.first_position = 0;
    mic.heard_from = 0;
    // written() moves last_sound_end only on the meeting's track, so here it stays at 0 and the
    // whole 21 s count as zeroes.
    mic.last_sound_end = 0;
    written(21.0);
    StatusTick t = tick();
    EXPECT_TRUE(t.sources.mic_silent);
    EXPECT_FALSE(t.sources.mic_ever_heard);
    // One sound that ended at sample 100, about 2 ms into the track, is enough, although nearly
    // all of the 22 s are still zeroes.
    level(0).last_sound_end = 100;
    written(22.0);
    t = tick();
    EXPECT_FALSE(t.sources.mic_silent);
    EXPECT_TRUE(t.sources.mic_ever_heard);
}

TEST_F(TickTest, HalfLiveOnlyWhileItsTrackAdvancedWithinThreeSeconds) {
    written(1.0);
    tick();
    {
        auto m = mixer->lock();
        m->tracks[0].end = 2 * kRate;  // only the microphone goes on
    }
    // The microphone's step from 1 s to 2 s is first seen by the coming tick and counts as fresh,
    // while the meeting's track has stood still for 3.5 s.
    advance(3500ms);
    const StatusTick t = tick();
    EXPECT_TRUE(t.sources.mic_live);
    EXPECT_FALSE(t.sources.sys_live);
    EXPECT_TRUE(t.sources.sys_ever_heard);
    EXPECT_DOUBLE_EQ(t.sources.sys_heard_sec, 1.0);
}

TEST_F(TickTest, ProbeIsAskedAtMostEveryFiveSecondsWhileTheMeetingSoundIsQuiet) {
    written(5.0);
    tick();
    EXPECT_EQ(starts, 0);  // not quiet yet
    for (int i = 1; i <= 17; ++i) {
        advance(1s);
        written(5.0 + i, false);  // zeroes from 5 s on
        tick();
    }
    // Quiet for 10 s at the tenth tick, asked again 5 s later: two asks in 17 ticks.
    EXPECT_EQ(starts, 2);
    // The asks fall on ticks 10 and 15, and the last tick is number 17, two seconds after the
    // second ask.
    EXPECT_EQ(probe->last_asked_ms.load(), capture_ms - 2000);
    // Inactive: a fresh probe replaces the old one.
    auto old = probe;
    session_pause(session, clock.boot());
    tick();
    // `old` keeps the first probe alive, so a new one cannot get the same address and compare
    // equal by chance.
    EXPECT_NE(probe, old);
    EXPECT_EQ(probe->last_asked_ms.load(), 0u);
}

TEST_F(TickTest, HungProbeIsGivenUpAfterItsTimeLimit) {
    run_probe = false;  // the thread starts but never answers
    written(1.0, false);
    {
        auto m = mixer->lock();
        level_track_of(m->tracks[1].levels.get())->last_sound_end = 0;
    }
    for (int i = 1; i <= 11; ++i) {
        advance(1s);
        // The first pass already has 12 s of zeroes, beyond the ten that count as quiet, so the
        // ask goes out at once and the other passes only wait for it.
        written(11.0 + i, false);
        tick();
    }
    // Asks may come every five seconds, yet there is one start in eleven: an unanswered ask holds
    // back the next.
    EXPECT_EQ(starts, 1);
    auto hung = probe;
    for (int i = 0; i < 11; ++i) {
        advance(1s);
        written(23.0 + i, false);
        tick();
    }
    // A new probe takes over, so the one that never answered no longer blocks asking, and a second
    // start follows.
    EXPECT_NE(probe, hung);
    EXPECT_EQ(starts, 2);
}

TEST_F(TickTest, MeetingSoundHeldSilentWhileAMeetingAppIsInACall) {
    finding.in_call = true;
    // 400 s of the meeting's sound, fewer than 30 s of it with sound, the last 70 s exact zeroes.
    {
        auto m = mixer->lock();
        m->tracks[0].end = m->tracks[1].end = 400 * kRate;
        LevelTrack* sys = level_track_of(m->tracks[1].levels.get());
        sys->last_sound_end = 330 * kRate;
        sys->sound_seconds = 10;
    }
    // One tick is enough because the probe answers within it, so the finding is there when the
    // hold is decided.
    StatusTick t = tick();
    EXPECT_TRUE(t.sources.sys_silent);
    EXPECT_TRUE(session.sys_silent_hold);
    // Paused: kept but not shown.
    session_pause(session, clock.boot());
    EXPECT_FALSE(tick().sources.sys_silent);
    EXPECT_TRUE(session.sys_silent_hold);
    session_resume(session, clock.boot());
    session.last_progress_at = clock.boot();
    t = tick();
    EXPECT_TRUE(t.sources.sys_silent);
    // Only the total of seconds with sound changes. Reaching 30 drops the hold, although the last
    // 70 s are still zeroes and the call goes on.
    level(1).sound_seconds = 30;
    EXPECT_FALSE(tick().sources.sys_silent);
    EXPECT_FALSE(session.sys_silent_hold);
}

TEST_F(TickTest, NoHoldWithoutACall) {
    {
        auto m = mixer->lock();
        m->tracks[0].end = m->tracks[1].end = 400 * kRate;
        LevelTrack* sys = level_track_of(m->tracks[1].levels.get());
        sys->last_sound_end = 330 * kRate;
        sys->sound_seconds = 10;
    }
    EXPECT_FALSE(tick().sources.sys_silent);
    // The probe was asked, so it is its answer of no call that keeps the hold off, not the lack of
    // an answer.
    EXPECT_EQ(queries, 1);
}

TEST_F(TickTest, StopDuringAStallEndsItsLineWithTheMeetingEnded) {
    written(1.0);
    tick();
    advance(5s);
    tick();
    ASSERT_TRUE(session.stalled);
    // No audio comes back to end this stall, so it is closed by hand; the closing must still add
    // the gap to the mixer.
    session_end_stall(session, *mixer, clock.boot(), true);
    EXPECT_FALSE(session.stalled);
    EXPECT_THAT(session.stall_lines[0], HasSubstr("when the meeting ended"));
    auto m = mixer->lock();
    EXPECT_EQ(m->gap_count, 1u);
    // Counted from the last progress, so all 5 s are in it, including the first three, before a
    // stall is recognised.
    EXPECT_EQ(m->longest_gap, 5u * kRate);
}

TEST_F(TickTest, StallAfterARebuildCountsOnlyTheTimeAfterTheRebuildBegan) {
    written(1.0);
    tick();
    advance(4s);
    tick();
    // The silence lasts 4 + 2 = 6 s and the rebuild begins 3 s into it, which leaves the 3.00 s
    // expected in the line.
    session.rebuild_started = session.progress_elapsed + 3.0;
    session.timing.attempts = 1;
    advance(2s);
    written(2.0);
    tick();
    EXPECT_THAT(session.stall_lines[0], HasSubstr("3.00s"));
    // Both marks are used up when audio returns, so a later stall does not start from this
    // rebuild.
    EXPECT_EQ(session.rebuild_started, std::nullopt);
    EXPECT_EQ(session.timing.attempts, 0u);
}

TEST_F(TickTest, RecoveredRestartIsCountedAtTheNextProgress) {
    written(1.0);
    tick();
    session.stall_tries = 2;
    written(2.0);
    tick();
    // Two tries that led to one return of the sound are one recovered restart, and the tries start
    // again from zero.
    EXPECT_EQ(session.restarts_recovered, 1u);
    EXPECT_EQ(session.stall_tries, 0u);
}

TEST_F(TickTest, OpenAnswerCarriesRecordingKeysInOrder) {
    written(1.0);
    const std::string a = answer(tick());
    EXPECT_THAT(a, StartsWith("{\"recording\":true,\"paused\":false,\"elapsedSec\":"));
    EXPECT_THAT(a, HasSubstr("\"startedAt\":"));
    EXPECT_THAT(a, EndsWith(",\"path\":\"/tmp/rec.ogg\"}"));
    // Without a meeting or a split the keys are left out altogether, not written as null or false.
    EXPECT_THAT(a, Not(HasSubstr("meetingId")));
    EXPECT_THAT(a, Not(HasSubstr("split")));
    session.split = true;
    EXPECT_THAT(answer(tick(true)), StartsWith("{\"recording\":true,\"split\":true,\"paused\":false,"));
}

TEST_F(TickTest, ASlowDiskIsToldWhileItIsSlowAndAfterButIsNoStall) {
    written(10.0);
    tick();
    {
        auto m = mixer->lock();
        // Shown as seconds in the answer: 4 * 48 000 samples become 4.0.
        sink->state.waiting_samples = 4 * kRate;
        sink->state.slowness.now_secs = 2.5;
    }
    advance(1s);
    written(11.0);  // the halves go on: only the disk is behind
    ::testing::internal::CaptureStderr();
    StatusTick t = tick();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(t.stalled);
    EXPECT_THAT(answer(t), EndsWith(",\"writeWaitingSec\":4.0,\"writeLostSec\":0.0,\"diskSlowSec\":2.5,\"diskSlowNow\":true}"));
    EXPECT_THAT(answer(t), Not(HasSubstr("writeError")));
    EXPECT_EQ(mivo::test::without_log_times(err), "[mivo] warning capture: the disk is slow: a write of the recording has taken 2.5s so far; 4.0s of sound wait in memory\n");
    ::testing::internal::CaptureStderr();
    tick();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "told once per slow write";

    {
        auto m = mixer->lock();
        sink->state.waiting_samples = 0;
        sink->state.slowness = codec::DiskSlowness{1, 3.0, 3.0, std::nullopt};
    }
    ::testing::internal::CaptureStderr();
    t = tick();
    err = ::testing::internal::GetCapturedStderr();
    // With no slow write under way diskSlowNow is left out, while diskSlowSec stays and gives the
    // slowest write.
    EXPECT_THAT(answer(t), EndsWith(",\"writeWaitingSec\":0.0,\"writeLostSec\":0.0,\"diskSlowSec\":3.0}"));
    EXPECT_EQ(mivo::test::without_log_times(err), "[mivo] info capture: the disk took the recording's pages again (the slowest write took 3.0s)\n");
    EXPECT_EQ(session.stalls, 0u);
}

TEST(IdleAnswer, IsExactlyTheIdleRecord) {
    // Compared whole, so a key added, renamed or moved fails here, and so does a number's form:
    // sysHeardSec is 0.0 but micSpeechSec is a plain 0.
    EXPECT_EQ(capture_status_idle_answer(),
              "{\"recording\":false,\"paused\":false,\"elapsedSec\":0.0,\"writtenSec\":0.0,\"level\":0.0,"
              "\"micLevel\":0.0,\"stalled\":false,\"recovering\":true,\"pendingStop\":false,"
              "\"sources\":{\"mic\":false,\"sys\":false,\"micLive\":false,\"sysLive\":false,\"micSilent\":false,"
              "\"sysSilent\":false,\"micEverHeard\":false,\"sysEverHeard\":false,\"sysHeardSec\":0.0,"
              "\"sysElsewhere\":null,\"micSpeechSec\":0},"
              "\"devices\":{\"mic\":\"\",\"output\":\"\",\"micUid\":\"\",\"outputUid\":\"\",\"micFellBack\":false,"
              "\"outputFellBack\":false,\"micMissing\":null,\"outputMissing\":null,\"micError\":\"\","
              "\"outputError\":\"\"}}");
}

TEST(ElsewhereRule, ReportedOnlyForALongFreshRunOfTheSameAnswer) {
    // The probe body keeps the start of a continuous run of the same answer.
    PlayingProbe p;
    std::uint64_t now = 1000;
    PlayingQuery q = [] { return PlayingFinding{records::CaptureSource{records::SourceKind::App, "Zoom"}, false}; };
    auto clock_ms = [&] { return now; };
    p.running = true;
    answer_probe(p, q, clock_ms);
    EXPECT_FALSE(p.running.load());
    for (int i = 0; i < 3; ++i) {
        // The same answer at 1000, 6000, 11000 and 16000 is one run: since_ms stays at its start
        // and seen_ms follows the latest.
        now += 5000;
        answer_probe(p, q, clock_ms);
    }
    {
        // The guard has to end before the next answer_probe, which writes to the same answer.
        auto g = p.answer.lock();
        EXPECT_EQ(g->since_ms, 1000u);
        EXPECT_EQ(g->seen_ms, 16000u);
    }
    now += 11000;  // seen too long ago: the run starts again
    answer_probe(p, q, clock_ms);
    // The answer itself has not changed; the 11 s since it was last seen break the run, so
    // since_ms moves to 27000.
    EXPECT_EQ(p.answer.lock()->since_ms, now);
}

}  // namespace
}  // namespace mivo::capture::status
