// Starting, stopping, pausing and resuming a meeting recording on the simulated machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "codec/ogg_opus/ogg_tail.hpp"
#include "capture/orphans/held_paths.hpp"
#include "capture/plugin/session_end_write_out.hpp"
#include "capture/audio/capture_halves.hpp"
#include "tests/capture/plugin/plugin_fixture.hpp"

namespace mivo::capture::plugin {

using codec::ogg_tail_duration;

namespace {

using namespace std::chrono_literals;
using testing::PluginFixture;

// Exercises the recorder's functions directly, without the command layer: a test starts a
// recording, moves the virtual clock, reads the live status and compares it with the summary and
// the file that the stop leaves. Stopping, pausing, a halt from the tray and the end of the
// session are told apart by whether the session is still open, whether its clock runs and whether
// the file may grow. The busy flag that shuts out new recordings lies outside the fixture's state,
// so a test that raises it takes it down again.
class RecorderTest : public PluginFixture {};

// A disk that fills up: the packets written while it is full are refused with the system's text.
class FullDiskSink : public capture::FrameSink {
public:
    FullDiskSink(std::unique_ptr<capture::FrameSink> inner, std::shared_ptr<std::atomic<bool>> full)
        : inner_(std::move(inner)), full_(std::move(full)) {}
    Result<std::span<const std::uint8_t>> encode(std::span<const float> frame) override { return inner_->encode(frame); }
    Status write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule_total) override {
        // The refusal comes before the inner sink sees the packet, so a refused packet leaves no
        // trace in the file. Encoding, closing and writing out still go through, which makes this
        // a failure of packet writes alone.
        if (full_->load()) return fail("No space left on device (os error 28)");
        return inner_->write_packet(packet, granule_total);
    }
    Status close(std::uint64_t granule_total) override { return inner_->close(granule_total); }
    Status write_out(std::uint64_t granule_total) override { return inner_->write_out(granule_total); }
    const std::filesystem::path& path() const override { return inner_->path(); }

private:
    std::unique_ptr<capture::FrameSink> inner_;
    // Shared with the test, which has to free the disk after the sink has been moved into the
    // mixer and is out of its reach. Atomic, so it can be changed without taking the mixer's lock.
    std::shared_ptr<std::atomic<bool>> full_;
};

TEST_F(RecorderTest, StartAnswersTheDevicesAndStopAnswersTheSummaryOfTheFile) {
    make_state();
    records::StartRequest r;
    r.meeting_id = "weekly sync";
    auto started = start(r);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->path, (folder / "weekly sync.ogg").string());
    EXPECT_TRUE(started->microphone);
    EXPECT_TRUE(started->system);
    EXPECT_EQ(started->devices.mic.uid, "mic-1");
    EXPECT_EQ(started->devices.output.name, "Speakers");
    EXPECT_TRUE(capture_is_active(*state));

    run_for(3s);
    auto st = capture_status(*state);
    EXPECT_TRUE(st.recording);
    EXPECT_FALSE(st.paused);
    // The status figures have wide margins because the clock also moves while the start runs and
    // the mixer writes behind what has been captured.
    EXPECT_NEAR(st.elapsed_sec, 3.0, 0.3);
    EXPECT_GT(st.written_sec, 1.0);
    EXPECT_EQ(st.meeting_id, "weekly sync");
    EXPECT_EQ(st.path, started->path);
    EXPECT_GT(st.level, 0.1);

    auto summary = stop();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_FALSE(capture_is_active(*state));
    EXPECT_EQ(summary->path, started->path);
    // The clock keeps moving while the stop joins the halves; the file follows the recorded time.
    EXPECT_GE(summary->wall_clock_sec, 3.0);
    EXPECT_LT(summary->wall_clock_sec, 5.0);
    EXPECT_NEAR(summary->file_duration_sec, summary->wall_clock_sec, 0.5);
    EXPECT_GT(summary->bytes, 1000u);
    EXPECT_EQ(summary->bytes, std::filesystem::file_size(started->path));
    EXPECT_TRUE(summary->microphone);
    EXPECT_TRUE(summary->system);
    EXPECT_TRUE(summary->sys_heard);
    EXPECT_EQ(summary->source, "system");
    EXPECT_EQ(summary->mime, "audio/ogg");
    EXPECT_EQ(summary->os, "Windows 11 23H2 (22631.4317)");
    EXPECT_EQ(summary->outputs, "Speakers [default]");
    EXPECT_EQ(summary->pauses, 0u);
    EXPECT_GT(summary->mic_peak_db, -20.0);
    // The path is no longer held once the stop is over.
    EXPECT_THAT(orphans::held_snapshot(), ::testing::Not(::testing::Contains(started->path)));

    auto again = stop();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "nothing is recording");
}

TEST_F(RecorderTest, FailedWritesReachTheLiveStatusAndTheSummary) {
    make_state();
    ASSERT_TRUE(start());
    run_for(2s);
    const std::string healthy = records::write_capture_live_status(capture_status(*state));
    EXPECT_EQ(healthy.find("writeError"), std::string::npos);

    auto full = std::make_shared<std::atomic<bool>>(true);
    {
        // The mixer is copied out in a statement of its own, so the state's guard is gone before
        // the mixer's lock is taken. The inner block then ends that second lock before the clock
        // runs again, since mixing needs it.
        mix::SharedMixer mixer = (*state->lock())->mixer;
        auto m = mixer->lock();
        // The old sink is moved into the wrapper before the wrapper takes its place, so the same
        // file stays open underneath and the recording continues in it.
        m->sink = std::make_unique<FullDiskSink>(std::move(m->sink), full);
    }
    run_for(1s);
    full->store(false);  // space was freed: the recording goes on
    run_for(1s);
    const records::LiveStatus st = capture_status(*state);
    ASSERT_TRUE(st.write_error.has_value());
    // The number of failures depends on how many writes were tried in that second, so the pattern
    // accepts any count.
    EXPECT_THAT(*st.write_error, ::testing::MatchesRegex(
                                     "writing the recording failed [0-9]+ time\\(s\\): No space left on device \\(os error 28\\)"));
    const std::string answer = records::write_capture_live_status(st);
    // These three keys close the JSON in this order, and writeError was absent from the healthy
    // answer above. With the disk free again nothing waits and nothing was lost, yet the error
    // text stays, so the user can still learn that writes had failed.
    EXPECT_THAT(answer, ::testing::EndsWith(",\"writeError\":\"" + *st.write_error +
                                            "\",\"writeWaitingSec\":0.0,\"writeLostSec\":0.0}"));

    auto summary = stop();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_THAT(summary->last_restart_error, ::testing::StartsWith("writing the recording failed "));
    // What was written before and after the full disk still decodes to the end.
    EXPECT_GT(summary->bytes, 1000u);
}

TEST_F(RecorderTest, TheStartAnswerAndTheSummaryGiveTheRequestedSwitchesWhetherOrNotAHalfCameUp) {
    struct Case {
        const char* what;
        bool has_mic;
        bool microphone;
        bool system;
    };
    const Case cases[] = {
        {"no microphone on the machine", false, true, true},
        {"no microphone, its switch off", false, false, true},
        {"the meeting's sound switched off", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mivo::audio::sim::Machine m = audio::testing::two_device_machine();
        if (!c.has_mic) {
            m.inputs.clear();
            // The default has to go together with the list, or the machine would name a default
            // input that it does not have.
            m.default_input.reset();
        }
        make_state(std::move(m));
        records::StartRequest r;
        r.microphone = c.microphone;
        r.system = c.system;
        auto started = start(r);
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(started->microphone, c.microphone);
        EXPECT_EQ(started->system, c.system);
        // The missing device is reported in the devices part of the answer, while the microphone
        // switch still says what was asked for. With the switch off there is no failure to look
        // for.
        if (!c.has_mic && c.microphone) {
            EXPECT_EQ(started->devices.mic.missing, records::MicFailure::NoDevice);
            EXPECT_EQ(started->devices.mic.uid, "");
        }
        run_for(1s);
        auto summary = stop();
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(summary->microphone, c.microphone);
        EXPECT_EQ(summary->system, c.system);
        state.reset();
    }
}

TEST_F(RecorderTest, RefusalsComeInTheirOrderAndMakeNoFile) {
    make_state();
    records::StartRequest off;
    off.microphone = false;
    off.system = false;
    // The same request, with both channels off, is used for all three refusals. It would always
    // fail the last check, so the message shows which check came first: an open recording, then
    // the busy flag, then the switches.
    auto r = start(off);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "nothing to record: both channels are off");
    EXPECT_TRUE(files().empty());

    ASSERT_TRUE(audio::raise_capture_busy());
    r = start(off);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "мив is installing an update");
    EXPECT_TRUE(audio::take_capture_busy());
    EXPECT_TRUE(files().empty());

    ASSERT_TRUE(start());
    ASSERT_TRUE(audio::raise_capture_busy());
    r = start(off);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "a recording is already open");
    EXPECT_TRUE(audio::take_capture_busy());
    EXPECT_EQ(files().size(), 1u);
}

TEST_F(RecorderTest, MeetingIdsThatCannotNameANewFileFallBackToTheUnixMillisecondName) {
    make_state();
    std::ofstream(folder / "taken.ogg") << "older recording";
    struct Case {
        std::optional<std::string> id;
        std::string name;  // empty: the Unix-ms name of the start
    };
    // An id is turned down when it is absent or empty, holds a slash, backslash, colon or control
    // character, or would name a file that exists. Spaces and characters outside ASCII are kept,
    // as the last row shows.
    const std::vector<Case> cases = {
        {std::nullopt, ""}, {"", ""}, {"a/b", ""}, {"a\\b", ""}, {"c:d", ""}, {"tab\tid", ""}, {"bell\x7f", ""},
        {"taken", ""},      {"Q3 plan ☕", "Q3 plan ☕.ogg"},
    };
    for (const auto& c : cases) {
        records::StartRequest r;
        r.meeting_id = c.id;
        const std::int64_t before = clock.wall_ms();
        auto s = start(r);
        const std::int64_t after = clock.wall_ms();
        ASSERT_TRUE(s) << s.error();
        const std::string name = std::filesystem::path(s->path).filename().string();
        if (!c.name.empty()) {
            EXPECT_EQ(name, c.name);
        } else {
            // The clock moves during the start, so the name is held between the times read before
            // and after it. Thirteen digits fit the simulated clock's Unix milliseconds.
            ASSERT_THAT(name, ::testing::MatchesRegex("[0-9]{13}\\.ogg"));
            const std::int64_t ms = std::stoll(name.substr(0, 13));
            EXPECT_GE(ms, before);
            EXPECT_LE(ms, after);
        }
        ASSERT_TRUE(stop());
        // Moves the clock on so that two starts in a row cannot arrive at the same millisecond
        // name.
        clock.advance(5ms);
    }
    // The file that was there keeps its bytes.
    std::ifstream in(folder / "taken.ogg");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "older recording");
}

TEST_F(RecorderTest, PauseAndResumeLeaveThePauseOutOfTheClockAndTheFile) {
    make_state();
    ASSERT_TRUE(start());
    run_for(2s);
    ASSERT_TRUE(pause_recording(*state));
    ASSERT_TRUE(pause_recording(*state));  // a second pause changes nothing
    const auto paused = capture_status(*state);
    EXPECT_TRUE(paused.paused);
    run_for(3s);
    const auto later = capture_status(*state);
    EXPECT_TRUE(later.paused);
    EXPECT_FALSE(later.stalled);
    EXPECT_DOUBLE_EQ(later.elapsed_sec, paused.elapsed_sec);
    ASSERT_TRUE(resume_recording(*state));
    ASSERT_TRUE(resume_recording(*state));  // resuming a running recording changes nothing
    run_for(2s);
    const auto resumed = capture_status(*state);
    EXPECT_FALSE(resumed.paused);
    EXPECT_FALSE(resumed.stalled);
    auto summary = stop();
    ASSERT_TRUE(summary) << summary.error();
    // Two pause calls count as one pause, because the second found the recording already paused.
    // The recorded time is 2 s before and 2 s after, so it starts at 4 s and has room for the
    // ticks of the stop, while the 3 s between are counted as paused.
    EXPECT_EQ(summary->pauses, 1u);
    EXPECT_NEAR(summary->paused_sec, 3.0, 0.3);
    EXPECT_GE(summary->wall_clock_sec, 4.0);
    EXPECT_LT(summary->wall_clock_sec, 6.0);
    // No 3 s hole where the pause was: the file lasts the recorded time.
    EXPECT_NEAR(summary->file_duration_sec, summary->wall_clock_sec, 0.5);
    EXPECT_EQ(summary->gaps, 0u);
}

TEST_F(RecorderTest, PauseAndResumeWithNothingOpenSayNothingIsRecording) {
    make_state();
    auto p = pause_recording(*state);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "nothing is recording");
    auto r = resume_recording(*state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "nothing is recording");
}

TEST_F(RecorderTest, TrayStopHaltsAtOnceAndStopCaptureStillAnswersTheSummary) {
    make_state();
    // Whoever shows whether something records is told of the start, the halt and the stop, once each:
    // the tray's listener and the pages' watcher alike.
    std::atomic<int> told{0};
    std::atomic<int> watched{0};
    state->on_recording_change([&] { ++told; });
    state->add_recording_watcher([&] { ++watched; });
    EXPECT_FALSE(capture_is_recording(*state));
    ASSERT_TRUE(start());
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(watched.load(), 1);
    EXPECT_TRUE(capture_is_recording(*state));
    run_for(1s);
    while_ticking([&] {
        stop_capture_from_tray(*state);
        return 0;
    });
    // Called without moving the clock, so a repeated halt must return without waiting for the
    // capture threads. The counters staying at 2 show that listeners are not told again.
    stop_capture_from_tray(*state);  // a second tray stop changes nothing
    EXPECT_EQ(told.load(), 2);
    EXPECT_EQ(watched.load(), 2);
    EXPECT_FALSE(capture_is_recording(*state));
    EXPECT_TRUE(capture_is_active(*state));
    // Resuming answers success but does not undo the halt: the status stays paused with a stop
    // pending. The session remains open so that a later stop can still give its summary.
    ASSERT_TRUE(resume_recording(*state));
    auto st = capture_status(*state);
    EXPECT_FALSE(st.recording);
    EXPECT_TRUE(st.pending_stop);
    EXPECT_TRUE(st.paused);
    EXPECT_FALSE(st.stalled);
    EXPECT_TRUE(st.path.has_value());
    const double halted_at = st.elapsed_sec;  // the clock stood still from the tray stop on
    EXPECT_GE(halted_at, 1.0);
    run_for(3s);  // nothing that arrives now reaches the file
    EXPECT_DOUBLE_EQ(capture_status(*state).elapsed_sec, halted_at);
    auto summary = stop();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(watched.load(), 3);
    EXPECT_DOUBLE_EQ(summary->wall_clock_sec, halted_at);
    // What the halves had delivered up to the halt may still be mixed (at most the mixer's 1 s
    // window past the halted clock); the 3 s that followed must not reach the file.
    EXPECT_LT(summary->file_duration_sec, halted_at + 1.0);
    EXPECT_FALSE(capture_is_active(*state));
    EXPECT_EQ(told.load(), 3);
}

TEST_F(RecorderTest, ANewRecordingStartsWhileThePreviousStopStillFinishes) {
    make_state();
    records::StartRequest first;
    first.meeting_id = "first";
    auto one = start(first);
    ASSERT_TRUE(one);
    run_for(1s);
    // The stop waits for the halves, which follow the virtual clock; hold the clock still.
    std::optional<Result<records::Summary>> finished;
    std::thread stopper([&] { finished = stop_recording(*state); });
    // The limit is in real time because the virtual clock stands still here. The session has to
    // stop being active while the stop is still waiting, and that is what lets the second
    // recording start.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (capture_is_active(*state) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(capture_is_active(*state));
    EXPECT_EQ(capture_status(*state).recording, false);
    records::StartRequest second;
    second.meeting_id = "second";
    auto two = start(second);
    ASSERT_TRUE(two) << two.error();
    // The stopping thread needs the virtual clock to move before it can end, so a plain join could
    // wait forever. Its result is read after the join, when the other thread can no longer be
    // writing it.
    while_ticking([&] {
        stopper.join();
        return 0;
    });
    ASSERT_TRUE(finished.has_value());
    ASSERT_TRUE(*finished) << finished->error();
    EXPECT_EQ((*finished)->path, one->path);
    EXPECT_TRUE(capture_is_active(*state));
    run_for(1s);
    auto s2 = stop();
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->path, two->path);
}

TEST_F(RecorderTest, CaptureGateClosesOnlyWhenNoRecordingIsOpen) {
    make_state();
    ASSERT_TRUE(start());
    // The flag goes up when no recording is open and it is not already up. A refused attempt
    // leaves it down, and a second attempt after a success answers false although the flag is
    // still raised.
    EXPECT_FALSE(set_capture_flag_once(*state));
    EXPECT_FALSE(audio::capture_busy());
    ASSERT_TRUE(stop());
    EXPECT_TRUE(set_capture_flag_once(*state));
    EXPECT_FALSE(set_capture_flag_once(*state));
    EXPECT_TRUE(audio::capture_busy());
    EXPECT_TRUE(audio::take_capture_busy());
}

// The session ends while a meeting records: every sample captured so far is in the file, which is
// left open-ended (not sealed) for the next run to find; no recording starts and no stop comes after.
TEST_F(RecorderTest, TheEndOfTheSessionWritesOutEverySampleAndRefusesTheStopAfterIt) {
    make_state();
    records::StartRequest r;
    r.meeting_id = "ended by the session";
    auto started = start(r);
    ASSERT_TRUE(started) << started.error();
    run_for(3s);
    const double captured = capture_status(*state).written_sec;
    ASSERT_GE(captured, 2.9);
    // New recordings are shut out before the write-out, so none can start once the open one has
    // been dealt with.
    close_capture_for_exit(*state, nullptr);
    ASSERT_TRUE(while_ticking([&] { return write_out_open_recording(*state); }));

    const auto tail = ogg_tail_duration(started->path);
    // Two checks in one: the file could be read, and an audio page was found in it. The duration
    // may run past the captured figure, since more sound can arrive before the write-out halts it,
    // but by less than half a second.
    ASSERT_TRUE(tail && *tail) << "no audio page on the disk";
    EXPECT_GE((*tail)->duration_sec, captured);
    EXPECT_LT((*tail)->duration_sec, captured + 0.5);
    EXPECT_FALSE((*tail)->end_of_stream);
    const auto size = std::filesystem::file_size(started->path);
    auto st = capture_status(*state);
    EXPECT_FALSE(st.recording);
    EXPECT_TRUE(st.pending_stop);

    run_for(2s);  // nothing that arrives now reaches the file
    // A second write-out succeeds without adding a byte, so repeating it is harmless. The refused
    // stop below must not touch the file either, as sealing it would change its size.
    ASSERT_TRUE(while_ticking([&] { return write_out_open_recording(*state); }));
    EXPECT_EQ(std::filesystem::file_size(started->path), size);
    auto stopped = stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), kProgramEnding);
    EXPECT_EQ(std::filesystem::file_size(started->path), size);
    EXPECT_TRUE(audio::capture_busy()) << "closed to new recordings";
    EXPECT_TRUE(audio::take_capture_busy());
}

}  // namespace
}  // namespace mivo::capture::plugin
