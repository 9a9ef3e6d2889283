#include "capture/mix/mixer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "capture/mix/shared_mixer.hpp"
#include "tests/capture/mix/fake_sink.hpp"

namespace mivo::mix {
namespace {

using capture::Half;

using testing::FakeSink;
using testing::SinkLog;
using ::testing::HasSubstr;

constexpr double kPacket = 0.01;  // 10 ms packets of 480 samples

std::vector<float> packet(float v, std::size_t n = 480) { return std::vector<float>(n, v); }

// Pushes 10 ms packets of both halves, step by step: the microphone at base + t + mic_lag, the
// meeting's sound at base + t + sys_lag, for t in [from, to). A half with lag NaN is silent.
struct Feed {
    Mixer& m;
    double base = 100.0;
    float mic_value = 0.25f, sys_value = -0.5f;
    void run(double from, double to, double mic_lag = 0.0, double sys_lag = 0.0) {
        const int steps = static_cast<int>(std::lround((to - from) / kPacket));
        for (int i = 0; i < steps; ++i) {
            const double t = from + i * kPacket;
            if (!std::isnan(mic_lag)) {
                auto s = packet(mic_value);
                push_half_audio(m, Half::mic, base + t + mic_lag, s);
            }
            if (!std::isnan(sys_lag)) {
                auto s = packet(sys_value);
                push_half_audio(m, Half::system, base + t + sys_lag, s);
            }
        }
    }
};

constexpr double kOff = std::numeric_limits<double>::quiet_NaN();

TEST(Mixer, StopAfterOneSecondAndTenMsWrites51FramesMicLeftSysRight) {
    SinkLog log;
    auto m = testing::fake_mixer(log);
    Feed{*m}.run(0.0, 1.01);
    EXPECT_TRUE(log.frames.empty()) << "the mix stays 1 s behind the slower half";
    note_written_max(*m);
    auto f = finish_recording(*m);
    ASSERT_TRUE(f) << f.error();
    ASSERT_EQ(log.frames.size(), 51u);
    EXPECT_EQ(log.granules.back(), 51u * 960u);
    EXPECT_EQ(log.closed_at, 51u * 960u);
    EXPECT_DOUBLE_EQ(f->file_duration_sec, 1.02);
    EXPECT_DOUBLE_EQ(f->mic_sec, 1.01);
    EXPECT_DOUBLE_EQ(f->sys_sec, 1.01);
    EXPECT_DOUBLE_EQ(f->lost_sec, 0.0);
    EXPECT_EQ(f->mic_lost, "");
    const auto& last = log.frames.back();
    ASSERT_EQ(last.size(), 1920u);
    EXPECT_EQ(last[0], 0.25f) << "left is the microphone";
    EXPECT_EQ(last[1], -0.5f) << "right is the meeting's sound";
    EXPECT_EQ(last[2 * 479], 0.25f);
    EXPECT_EQ(last[2 * 480], 0.0f) << "the last frame is half silence";
    EXPECT_EQ(last[2 * 480 + 1], 0.0f);
    EXPECT_TRUE(m->stopped);
}

TEST(Mixer, BoundFollowsSlowerHalfMinusOneSecondWhenHalvesAreCloseAndNoHole) {
    SinkLog log;
    auto m = testing::fake_mixer(log);
    // The microphone's audio arrives 1.5 s ahead of the meeting's sound.
    Feed{*m}.run(0.0, 1.5, 0.0, kOff);
    Feed{*m}.run(1.5, 6.0, 0.0, -1.5);
    const std::uint64_t sys_end = m->tracks[1].end;
    EXPECT_EQ(m->tracks[0].end - sys_end, 72'000u);
    // The mix reaches the bound a batch at a time: never past it, never a batch behind it.
    EXPECT_EQ(m->written % 960, 0u);
    EXPECT_LE(m->written, sys_end - 48'000);
    EXPECT_GT(m->written + kEncodeBatch, sys_end - 48'000);
    EXPECT_EQ(m->tracks[0].gaps.hole_count, 0u);
    EXPECT_EQ(m->tracks[1].gaps.hole_count, 0u);
}

TEST(Mixer, EncodesASecondOfFramesAtATimeAndTheStopWritesTheRest) {
    SinkLog log;
    auto m = testing::fake_mixer(log);
    Feed feed{*m};
    std::vector<std::size_t> batches;  // frames encoded by each push that encoded any
    for (int i = 0; i < 1000; ++i) {   // 10 s in 10 ms steps
        const std::size_t before = log.frames.size();
        feed.run(i * kPacket, (i + 1) * kPacket);
        if (log.frames.size() > before) batches.push_back(log.frames.size() - before);
    }
    EXPECT_THAT(batches, ::testing::Each(50u)) << "a second of frames at a time, never a frame or two";
    EXPECT_EQ(log.frames.size(), 450u) << "1 s behind the halves";
    note_written_max(*m);
    auto f = finish_recording(*m);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(log.frames.size(), 500u) << "the stop writes what was not due yet";
    EXPECT_DOUBLE_EQ(f->file_duration_sec, 10.0);
    EXPECT_DOUBLE_EQ(f->lost_sec, 0.0);
}

TEST(Mixer, SilentHalfBecomesSilenceThreeSecondsBehindAndItsReturnCountsAsHole) {
    SinkLog log;
    auto m = testing::fake_mixer(log);
    Feed feed{*m};
    feed.run(0.0, 2.0);
    feed.run(2.0, 6.0, 0.0, kOff);  // the meeting's sound stops delivering
    EXPECT_EQ(m->written / 960 * 960, m->written);
    EXPECT_LE(m->written, 6 * 48'000u - 144'000u);
    EXPECT_GT(m->written + kEncodeBatch, 6 * 48'000u - 144'000u);
    // Frames already written over 2..3 s carry silence on the right.
    const auto& frame = log.frames.at(2 * 50 + 10);  // 2.2 s
    EXPECT_EQ(frame[0], 0.25f);
    EXPECT_EQ(frame[1], 0.0f);
    feed.run(6.0, 10.0);  // it comes back at its clock position
    EXPECT_EQ(m->tracks[1].gaps.hole_count, 1u);
    EXPECT_EQ(m->tracks[1].gaps.hole_frames, 4 * 48'000u);
    note_written_max(*m);
    auto f = finish_recording(*m);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->sys_lost, "1 holes 4.00s, worst 4000ms");
    EXPECT_EQ(f->mic_lost, "");
    EXPECT_DOUBLE_EQ(f->lost_sec, 4.0);
    EXPECT_DOUBLE_EQ(f->file_duration_sec, 10.0);
    EXPECT_EQ(f->mic_buffers, 1'000u);
    EXPECT_EQ(f->sys_buffers, 600u);
    EXPECT_DOUBLE_EQ(f->mic_late_sec, 0.0);
    EXPECT_DOUBLE_EQ(f->sys_late_sec, 0.0);
    EXPECT_EQ(f->reanchors, 0u);
    EXPECT_NEAR(f->mic_peak_db, 20 * std::log10(0.25), 1e-4);
    EXPECT_NEAR(f->mic_mean_db, 20 * std::log10(0.25), 1e-4);
    EXPECT_NEAR(f->sys_peak_db, 20 * std::log10(0.5), 1e-4);
    EXPECT_EQ(f->mic_sound_sec, 10u);
    EXPECT_EQ(f->sys_sound_sec, 6u);
    EXPECT_EQ(f->path, "/nonexistent/rec.ogg");
    EXPECT_EQ(f->bytes, 0u) << "a file that cannot be read has 0 bytes";
}

TEST(Mixer, OnlyOneHalfFollowsThreeSecondsBehindAndTheStopWritesTheRest) {
    SinkLog log;
    auto m = testing::fake_mixer(log);
    Feed{*m}.run(0.0, 10.0, 0.0, kOff);
    EXPECT_EQ(log.frames.size(), 350u) << "7 s written while 10 s arrived";
    note_written_max(*m);
    auto f = finish_recording(*m);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(log.frames.size(), 500u);
    EXPECT_DOUBLE_EQ(f->sys_sec, 0.0);
    EXPECT_EQ(f->sys_buffers, 0u);
    EXPECT_EQ(f->sys_lost, "") << "a half that never delivered gets no end padding";
    EXPECT_EQ(f->sys_peak_db, -120.0f);
    for (const auto& fr : log.frames) ASSERT_EQ(fr[1], 0.0f);
}

TEST(Mixer, BothHalvesBackAfterSixtySecondsAreGluedOnWithoutSilence) {
    SinkLog log;
    auto m = testing::fake_mixer(log);
    Feed feed{*m};
    feed.run(0.0, 5.0);
    ::testing::internal::CaptureStderr();
    feed.run(65.0, 70.0);  // the machine slept for 60 s, no pause
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("info capture: a half came back 60s past the audio written; gluing it on rather than "
                               "writing that as silence"));
    EXPECT_EQ(m->glue_count, 2u);
    EXPECT_NEAR(m->glue_shift[0], 60.0, 1e-9);
    // The meeting's sound arrives just after the microphone's first glued packet and is glued at
    // the larger end, 10 ms further on; its following packets stay contiguous.
    EXPECT_NEAR(m->glue_shift[1], 59.99, 1e-9);
    EXPECT_EQ(m->tracks[0].end, 10 * 48'000u);
    EXPECT_EQ(m->tracks[1].end, 10 * 48'000u + 480u);
    EXPECT_EQ(m->tracks[0].gaps.hole_count, 0u);
    EXPECT_EQ(m->tracks[1].gaps.hole_frames, 480u);
}

TEST(Mixer, HalfLateForTwoSecondsIsMovedForwardAndItsGapCountsAsMovedThenHole) {
    SinkLog log;
    auto m = testing::fake_mixer(log);
    Feed feed{*m};
    feed.run(0.0, 8.0, 0.0, -0.5);  // the meeting's sound lags 0.5 s: pending is 24 000 frames
    EXPECT_EQ(m->placements[1].pending, 24'000u);
    const std::uint64_t sys_end_before = m->tracks[1].end;
    ::testing::internal::CaptureStderr();
    feed.run(8.0, 12.0, 0.0, -5.5);  // its clock falls 5 s further back
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("info capture: a half was heard and placed "));
    EXPECT_THAT(err, HasSubstr("s behind what was written; moved "));
    EXPECT_EQ(m->placements[1].moves, 1u);
    EXPECT_GE(m->placements[1].late, 96'000u);
    const GapStats& g = m->tracks[1].gaps;
    EXPECT_EQ(g.moved_frames, 24'000u);
    EXPECT_EQ(g.hole_count, 1u);
    // After the move the half keeps up with the microphone, just behind its end.
    EXPECT_LE(m->tracks[0].end - m->tracks[1].end, 480u);
    EXPECT_EQ(g.hole_frames, 96'000u);
    // 200 packets lay wholly behind the written position; the 201st was moved and the rest followed it.
    EXPECT_EQ(m->tracks[1].end - sys_end_before - g.moved_frames - g.hole_frames, 200u * 480u);
    note_written_max(*m);
    auto f = finish_recording(*m);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->reanchors, 1u);
    EXPECT_GE(f->sys_late_sec, 2.0);
    EXPECT_THAT(f->sys_lost, HasSubstr("moved 0.50s"));
}

TEST(Mixer, PauseOfTenSecondsLeavesNoHole) {
    SinkLog log;
    auto m = testing::fake_mixer(log);
    Feed feed{*m};
    feed.run(0.0, 5.0);
    mixer_pause(*m, 5.0);
    mixer_pause(*m, 7.0);  // a second pause keeps the first marker
    feed.run(5.0, 15.0);   // ignored
    EXPECT_EQ(m->tracks[0].end, 5 * 48'000u);
    mixer_resume(*m, 15.0);
    EXPECT_FALSE(m->pause_marker);
    EXPECT_DOUBLE_EQ(m->clock_offset, 10.0);
    feed.run(15.0, 20.0);
    EXPECT_EQ(m->tracks[0].end, 10 * 48'000u);
    EXPECT_EQ(m->tracks[1].end, 10 * 48'000u);
    EXPECT_EQ(m->tracks[0].gaps.hole_count + m->tracks[1].gaps.hole_count, 0u);
    mixer_resume(*m, 30.0);  // without a marker nothing changes
    EXPECT_DOUBLE_EQ(m->clock_offset, 10.0);
    note_written_max(*m);
    auto f = finish_recording(*m);
    ASSERT_TRUE(f);
    EXPECT_DOUBLE_EQ(f->file_duration_sec, 10.0);
}

// The time line begins when the halves are opened: a half whose first audio comes late (a sound
// server slow to start its stream) leaves silence at the start, counted as lost and listed as a gap,
// and its audio lands at its own time rather than at the file's start.
TEST(Mixer, TheTimeLineBeginsWhenTheHalvesAreOpenedAndALateFirstPacketLeavesCountedSilence) {
    struct Case {
        const char* what;
        double mic_lag, sys_lag;  // seconds after the start instant of each half's first audio
        double lost;
        std::vector<std::pair<double, double>> gaps_at;
    };
    const std::vector<Case> cases = {
        {"both on time", 0.0, 0.0, 0.0, {}},
        {"a start shorter than a frame is no listed gap", 0.01, 0.0, 0.01, {}},
        {"the microphone 1.5 s late", 1.5, 0.0, 1.5, {{0.0, 1.5}}},
        {"both late, the later one counts", 1.2, 1.7, 1.7, {{0.0, 1.7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SinkLog log;
        auto m = testing::fake_mixer(log);
        start_time_line(*m, 100.0);
        start_time_line(*m, 101.0);  // a time line once begun is kept
        auto early = packet(1.0f);
        push_half_audio(*m, Half::mic, 99.9, early);  // heard before the start: left out
        EXPECT_EQ(m->tracks[0].end, 0u);
        for (int i = 0; i < 400; ++i) {  // 10 ms packets, each half from its first audio on
            const double t = i * kPacket;
            auto s = packet(0.25f);
            if (t >= c.mic_lag - 1e-9) push_half_audio(*m, Half::mic, 100.0 + t, s);
            if (t >= c.sys_lag - 1e-9) push_half_audio(*m, Half::system, 100.0 + t, s);
        }
        EXPECT_EQ(m->tracks[0].end, 4 * 48'000u) << "each half ends at its own time";
        EXPECT_EQ(m->tracks[1].end, 4 * 48'000u);
        note_written_max(*m);
        auto f = finish_recording(*m);
        ASSERT_TRUE(f) << f.error();
        EXPECT_DOUBLE_EQ(f->file_duration_sec, 4.0) << "the file runs from the start instant";
        EXPECT_NEAR(f->lost_sec, c.lost, 1e-9);
        EXPECT_EQ(f->gaps_at, c.gaps_at);
        EXPECT_EQ(f->gaps, c.gaps_at.size());
    }
}

// A half opened again (its device went away and another took its place) lands at its own time on
// the time line: its gap is a hole at its place, counted and listed, and the half that kept running
// keeps its time line, nothing of it cut or moved. After a stall both are opened again, and their
// holes, lying over each other, are one gap.
TEST(Mixer, AHalfOpenedAgainLandsAtItsOwnTimeAndTheOtherHalfKeepsItsTimeLine) {
    struct Case {
        const char* what;
        bool mic, sys;           // the halves that go away at 4 s and are opened again at 4.3 s
        double back_at;          // when their new streams deliver
        std::string mic_lost, sys_lost;
        std::vector<std::pair<double, double>> gaps_at;
    };
    const std::vector<Case> cases = {
        {"the microphone", true, false, 4.5, "1 holes 0.50s, worst 500ms", "", {{4.0, 0.5}}},
        {"the meeting's sound", false, true, 5.2, "", "1 holes 1.20s, worst 1200ms", {{4.0, 1.2}}},
        {"both, after a stall", true, true, 6.0, "1 holes 2.00s, worst 2000ms", "1 holes 2.00s, worst 2000ms",
         {{4.0, 2.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SinkLog log;
        auto m = testing::fake_mixer(log);
        start_time_line(*m, 100.0);
        Feed feed{*m};
        feed.run(0.0, 4.0);
        // The halves that went away deliver nothing more; the other goes on.
        feed.run(4.0, 4.3, c.mic ? kOff : 0.0, c.sys ? kOff : 0.0);
        ask_reanchor(*m, c.mic, c.sys);
        EXPECT_EQ(m->rebuilds_asked, 1u);
        feed.run(4.3, c.back_at, c.mic ? kOff : 0.0, c.sys ? kOff : 0.0);
        EXPECT_EQ(m->rebuilds_applied, 0u) << "the half that kept running applies nothing";
        // A packet of the new stream from before where the old one reached cannot write over it.
        const Half reopened = c.mic ? Half::mic : Half::system;
        auto early = packet(1.0f);
        push_half_audio(*m, reopened, 100.0 + 3.9, early);
        EXPECT_EQ(m->tracks[half_index(reopened)].pushes, 400u);
        EXPECT_EQ(m->rebuilds_applied, 1u) << "applied once a half opened again delivered";
        feed.run(c.back_at, 8.0);
        if (c.mic && c.sys) {  // the stall as the status booked it: the holes are that gap
            m->gaps_at.emplace_back(4.0, c.back_at - 4.0);
            ++m->gap_count;
        }
        EXPECT_EQ(m->tracks[0].end, 8 * 48'000u);
        EXPECT_EQ(m->tracks[1].end, 8 * 48'000u);
        note_written_max(*m);
        auto f = finish_recording(*m);
        ASSERT_TRUE(f) << f.error();
        EXPECT_DOUBLE_EQ(f->file_duration_sec, 8.0) << "nothing squeezed out of the time line";
        EXPECT_EQ(f->mic_lost, c.mic_lost);
        EXPECT_EQ(f->sys_lost, c.sys_lost);
        EXPECT_EQ(f->gaps_at, c.gaps_at);
        EXPECT_EQ(f->gaps, 1u);
        EXPECT_NEAR(f->lost_sec, c.back_at - 4.0, 1e-9);
        EXPECT_NEAR(f->longest_gap_sec, c.back_at - 4.0, 1e-9);
        // Every frame carries each half's audio at its own time: silence only in a reopened half's gap.
        ASSERT_EQ(log.frames.size(), 400u);
        for (std::size_t k = 0; k < log.frames.size(); ++k) {
            const double t = k * 0.02;
            const bool gap = t >= 4.0 - 1e-9 && t < c.back_at - 1e-9;
            ASSERT_EQ(log.frames[k][0], c.mic && gap ? 0.0f : 0.25f) << "microphone at " << t << " s";
            ASSERT_EQ(log.frames[k][1], c.sys && gap ? 0.0f : -0.5f) << "meeting's sound at " << t << " s";
        }
    }
}

// A sink's monitor renders up to a fragment ahead of what it plays: when the sink then goes, the
// old stream's last audio reached the program before the time it is placed at, and that stretch
// was never heard. The reopened half's gap begins where its audio had arrived: the new stream's
// first audio, heard after that but before where the old one was placed to reach, lands at its own
// time, whole, with a hole before it. Audio whose arrival is not known (a half placed by arrival)
// keeps its place, as does audio that arrived after its time.
TEST(Mixer, AReopenedHalfsGapBeginsWhereItsAudioHadArrived) {
    struct Case {
        const char* what;
        Half half;
        bool arrivals_known;
        double tail_arrived;  // when the old stream's last 50 ms (4.00 s to 4.05 s) arrived
        double back_at;       // where the new stream's first audio is heard
        std::string lost;     // the reopened half's part of the summary
        std::vector<std::pair<double, double>> gaps_at;
        double kept_from;     // where the new stream's audio is in the file from
    };
    const std::vector<Case> cases = {
        {"the meeting's sound, its tail rendered ahead", Half::system, true, 4.0, 4.03, "1 holes 0.03s, worst 30ms",
         {{4.0, 0.03}}, 4.03},
        {"the microphone, its tail rendered ahead", Half::mic, true, 4.0, 4.03, "1 holes 0.03s, worst 30ms",
         {{4.0, 0.03}}, 4.03},
        {"a tail that arrived in its time", Half::system, true, 4.06, 4.08, "1 holes 0.03s, worst 30ms",
         {{4.05, 0.03}}, 4.08},
        {"arrivals not known: the old audio keeps its place", Half::system, false, 4.0, 4.03, "", {}, 4.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SinkLog log;
        auto m = testing::fake_mixer(log);
        start_time_line(*m, 100.0);
        const Half kept = c.half == Half::mic ? Half::system : Half::mic;
        const float old_value = 0.25f, new_value = -0.5f, kept_value = 0.125f;
        auto arrival = [&](double at) { return c.arrivals_known ? std::optional<double>(100.0 + at) : std::nullopt; };
        // 10 ms packets, each arriving as its last sample is heard, but for the old stream's tail,
        // which came at once. The old stream ends at 4.05 s, the rebuild comes at 4.1 s.
        for (int i = 0; i < 410; ++i) {
            const double t = i * kPacket;
            auto old_audio = packet(old_value), kept_audio = packet(kept_value);
            if (i < 405) push_half_audio(*m, c.half, 100.0 + t, old_audio, arrival(i < 400 ? t + kPacket : c.tail_arrived));
            push_half_audio(*m, kept, 100.0 + t, kept_audio, arrival(t + kPacket));
        }
        ask_reanchor(*m, c.half == Half::mic, c.half == Half::system);
        for (int j = 0;; ++j) {
            const double t_new = c.back_at + j * kPacket, t_kept = 4.1 + j * kPacket;
            if (t_new > 8.0 - 1e-9 && t_kept > 8.0 - 1e-9) break;
            auto new_audio = packet(new_value), kept_audio = packet(kept_value);
            if (t_new < 8.0 - 1e-9) push_half_audio(*m, c.half, 100.0 + t_new, new_audio, arrival(t_new + kPacket));
            if (t_kept < 8.0 - 1e-9) push_half_audio(*m, kept, 100.0 + t_kept, kept_audio, arrival(t_kept + kPacket));
        }
        note_written_max(*m);
        auto f = finish_recording(*m);
        ASSERT_TRUE(f) << f.error();
        EXPECT_DOUBLE_EQ(f->file_duration_sec, 8.0);
        EXPECT_EQ(c.half == Half::mic ? f->mic_lost : f->sys_lost, c.lost);
        EXPECT_EQ(c.half == Half::mic ? f->sys_lost : f->mic_lost, "") << "the half that kept its device lost nothing";
        EXPECT_EQ(f->gaps_at.size(), c.gaps_at.size());
        for (std::size_t k = 0; k < std::min(f->gaps_at.size(), c.gaps_at.size()); ++k) {
            EXPECT_NEAR(f->gaps_at[k].first, c.gaps_at[k].first, 1e-9);
            EXPECT_NEAR(f->gaps_at[k].second, c.gaps_at[k].second, 1e-9);
        }
        const double hole = c.gaps_at.empty() ? 0.0 : c.gaps_at[0].second;
        EXPECT_NEAR(f->lost_sec, hole, 1e-9);
        // Sample by sample (the frames interleave the microphone left, the meeting's sound right).
        const std::size_t ch = half_index(c.half);
        const double gap_from = c.gaps_at.empty() ? c.kept_from : c.gaps_at[0].first;
        for (std::size_t k = 0; k < log.frames.size(); ++k)
            for (std::size_t i = 0; i < kFrameSamples; ++i) {
                const double t = (static_cast<double>(k * kFrameSamples + i) + 0.5) / kRate;
                const float want = t < gap_from ? old_value : t < c.kept_from ? 0.0f : new_value;
                ASSERT_EQ(log.frames[k][2 * i + ch], want) << "the reopened half at " << t << " s";
                ASSERT_EQ(log.frames[k][2 * i + 1 - ch], kept_value) << "the kept half at " << t << " s";
            }
    }
}

// The file runs to the stop: what the halves had not delivered when it came (the last fragment
// still at the server) is silence at the end, counted as lost.
TEST(Mixer, TheTimeLineRunsToTheStopInstant) {
    struct Case {
        const char* what;
        std::optional<double> stop_at;
        bool paused;
        double file, lost;
    };
    const std::vector<Case> cases = {
        {"the halves 0.1 s behind the stop", 104.0, false, 4.0, 0.1},
        {"a stop instant before the halves' end", 103.5, false, 3.9, 0.0},
        {"no instant", std::nullopt, false, 3.9, 0.0},
        {"paused: the pause's time is no lost audio", 104.0, true, 3.9, 0.0},
        {"an instant off the time line adds at most 3 s", 1e9, false, 6.9, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SinkLog log;
        auto m = testing::fake_mixer(log);
        start_time_line(*m, 100.0);
        Feed{*m}.run(0.0, 3.9);
        if (c.paused) mixer_pause(*m, 3.9);
        note_written_max(*m, c.stop_at);
        auto f = finish_recording(*m);
        ASSERT_TRUE(f) << f.error();
        EXPECT_NEAR(f->file_duration_sec, c.file, 0.02 + 1e-9) << "whole 20 ms frames";
        EXPECT_NEAR(f->lost_sec, c.lost, 1e-9);
        EXPECT_DOUBLE_EQ(f->mic_sec, 3.9) << "seconds heard exclude the padding";
    }
}

TEST(Mixer, NotedEndLimitsTheEndPadding) {
    SinkLog log;
    auto m = testing::fake_mixer(log);
    Feed feed{*m};
    feed.run(0.0, 4.0);
    feed.run(4.0, 5.0, 0.0, kOff);
    note_written_max(*m);
    EXPECT_EQ(m->noted_end, 5 * 48'000u);
    feed.run(5.0, 6.0, 0.0, kOff);  // audio that came in before the halves were joined
    note_written_max(*m);
    EXPECT_EQ(m->noted_end, 5 * 48'000u) << "noted once";
    auto f = finish_recording(*m);
    ASSERT_TRUE(f);
    EXPECT_DOUBLE_EQ(f->file_duration_sec, 6.0);
    EXPECT_EQ(m->tracks[1].gaps.end_frames, 48'000u);
    EXPECT_EQ(m->tracks[1].end, 5 * 48'000u);
    EXPECT_EQ(f->sys_lost, "end 1.00s");
    EXPECT_DOUBLE_EQ(f->sys_sec, 4.0) << "seconds heard exclude the padding";
    EXPECT_DOUBLE_EQ(f->lost_sec, 1.0);
    EXPECT_EQ(m->tracks[0].gaps.end_frames, 0u);
}

TEST(Mixer, BadInputIsDroppedOrSilencedNeverCrashes) {
    SinkLog log;
    auto m = testing::fake_mixer(log);
    auto s = packet(0.5f);
    push_half_audio(*m, static_cast<Half>(2), 100.0, s);
    push_half_audio(*m, static_cast<Half>(-1), 100.0, s);
    push_half_audio(*m, Half::mic, std::numeric_limits<double>::quiet_NaN(), s);
    push_half_audio(*m, Half::mic, std::numeric_limits<double>::infinity(), s);
    push_half_audio(*m, Half::mic, 100.0, {});
    EXPECT_FALSE(m->clock_origin) << "nothing was placed";
    EXPECT_EQ(m->tracks[0].pushes + m->tracks[1].pushes, 0u);
    // Samples that are no finite numbers reach the file as silence.
    std::vector<float> odd(960, std::numeric_limits<float>::quiet_NaN());
    odd[1] = std::numeric_limits<float>::infinity();
    odd[2] = 0.75f;
    push_half_audio(*m, Half::mic, 100.0, odd);
    push_half_audio(*m, Half::mic, 99.0, odd);  // before the origin: too early, dropped
    EXPECT_EQ(m->tracks[0].pushes, 1u);
    push_half_audio(*m, Half::mic, 1e300, odd);  // absurdly far ahead: glued on, not a huge hole
    EXPECT_EQ(m->glue_count, 1u);
    EXPECT_EQ(m->tracks[0].end, 1'920u);
    auto f = finish_recording(*m);
    ASSERT_TRUE(f);
    ASSERT_EQ(log.frames.size(), 2u);
    EXPECT_EQ(log.frames[0][0], 0.0f);
    EXPECT_EQ(log.frames[0][2], 0.0f);
    EXPECT_EQ(log.frames[0][4], 0.75f);
    EXPECT_EQ(m->peaks[0], 0.75f) << "non-finite samples do not count as peaks";
    const auto totals = m->tracks[0].levels->totals();
    EXPECT_TRUE(std::isfinite(totals.sum_of_squares));
    EXPECT_TRUE(std::isfinite(f->mic_mean_db));
    EXPECT_NEAR(f->mic_peak_db, 20 * std::log10(0.75), 1e-4);
    push_half_audio(*m, Half::mic, 100.0, odd);  // after the stop pushes are ignored
    EXPECT_EQ(m->tracks[0].pushes, 2u);
}

// The peak and the samples that are no numbers are found wherever they lie in a packet: in each
// place of a run of four and in the tail of an odd length, a negative peak among smaller samples,
// an infinity or a NaN.
TEST(Mixer, PeaksAndNonFiniteSamplesAreFoundAtEveryPlaceInAPacket) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (std::size_t n : {3u, 8u, 11u})
        for (std::size_t at = 0; at < n; ++at) {
            std::vector<float> s(n, 0.125f);
            s[at] = -0.875f;
            SinkLog log;
            auto m = testing::fake_mixer(log);
            push_half_audio(*m, Half::mic, 100.0, s);
            EXPECT_EQ(m->peaks[0], 0.875f) << n << " samples, the peak at " << at;
            EXPECT_EQ(m->tracks[0].at(at), -0.875f) << n << " samples, the peak at " << at;
            for (float bad : {inf, -inf, nan}) {
                std::vector<float> b(n, 0.125f);
                b[at] = bad;
                SinkLog log2;
                auto m2 = testing::fake_mixer(log2);
                push_half_audio(*m2, Half::system, 100.0, b);
                EXPECT_EQ(m2->peaks[0], 0.125f) << n << " samples, " << bad << " at " << at;
                EXPECT_EQ(m2->tracks[1].at(at), 0.0f) << n << " samples, " << bad << " at " << at << " stored as silence";
                EXPECT_EQ(m2->tracks[1].at((at + 1) % n), n > 1 ? 0.125f : 0.0f) << "the others are kept";
            }
        }
}

// The program ends while both halves run, the meeting's sound 0.31 s short of the microphone: the
// write-out mixes up to the faster half's end (its last partial frame padded) and hands that whole
// length to the sink, which writes it out; nothing is closed. A stop after that has nothing to add.
TEST(Mixer, WriteOutEncodesEverythingPushedUpToTheFasterHalf) {
    SinkLog log;
    auto m = testing::fake_mixer(log);
    Feed feed{*m};
    feed.run(0.0, 8.0);
    feed.run(8.0, 8.31, 0.0, kOff);
    EXPECT_EQ(log.frames.size(), 350u) << "the mix trails the slower half by a second";
    ASSERT_TRUE(write_out_recording(*m));
    ASSERT_EQ(log.frames.size(), 416u) << "8.31 s of the microphone, in frames of 20 ms";
    EXPECT_EQ(log.written_out_at, std::vector<std::uint64_t>{416u * 960u});
    EXPECT_FALSE(log.closed_at.has_value());
    EXPECT_EQ(log.frames[399][0], 0.25f);
    EXPECT_EQ(log.frames[399][2 * 959 + 1], -0.5f) << "the meeting's sound up to its own end";
    EXPECT_EQ(log.frames[400][1], 0.0f);
    EXPECT_EQ(log.frames[415][2 * 479], 0.25f);
    EXPECT_EQ(log.frames[415][2 * 480], 0.0f) << "the last frame is padded with silence";

    log.fail_write = "Input/output error";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(write_out_recording(*m));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(m->mix_failure, "Input/output error") << "a failed write-out is kept for the status";
    log.fail_write.reset();

    auto f = finish_recording(*m);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(log.frames.size(), 416u);
    EXPECT_EQ(log.closed_at, 416u * 960u);
}

TEST(Mixer, WriteFailuresAreKeptAndTheNextPushTriesAgain) {
    // The microphone alone: the mix runs 3 s behind it, a second of frames at a time.
    SinkLog log;
    auto m = testing::fake_mixer(log);
    Feed feed{*m};
    feed.run(0.0, 4.0, 0.0, kOff);
    const std::uint64_t before = m->written;
    EXPECT_EQ(before, 48'000u);
    log.fail_write = "No space left on device";
    ::testing::internal::CaptureStderr();
    feed.run(4.0, 5.0, 0.0, kOff);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(m->mix_failure, "No space left on device");
    EXPECT_GE(m->mix_failures, 1u);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "the same failure is reported once: " << err;
    EXPECT_GT(m->written, before) << "the mix goes on: the sink keeps what it could not write yet";
    log.fail_write.reset();
    log.fail_encode = "opus_encode_float: internal error";
    ::testing::internal::CaptureStderr();
    feed.run(5.0, 6.0, 0.0, kOff);
    ::testing::internal::GetCapturedStderr();
    const std::uint64_t at_encode_failure = m->written;
    EXPECT_EQ(at_encode_failure, 2 * 48'000u) << "no frame passes a failed encode";
    log.fail_encode.reset();
    feed.run(6.0, 6.01, 0.0, kOff);
    EXPECT_EQ(m->written, 3 * 48'000u) << "the next push tries the batch again";
    feed.run(6.01, 7.0, 0.0, kOff);
    EXPECT_EQ(m->written, 4 * 48'000u) << "the mix catches up after a failed encode";
    // A close the disk refuses is kept like any failed write; the stop still gives the figures.
    log.fail_close = "Input/output error";
    const std::uint64_t failures = m->mix_failures;
    ::testing::internal::CaptureStderr();
    auto f = finish_recording(*m);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(m->mix_failure, "Input/output error");
    EXPECT_EQ(m->mix_failures, failures + 1);
}

TEST(Mixer, TheFiguresAreWhatTheFileHolds) {
    // 5 s encoded; the disk took all but 1 s given up at 2 s and the last 0.5 s, still waiting at the stop.
    SinkLog log;
    auto m = testing::fake_mixer(log);
    Feed{*m}.run(0.0, 5.0, 0.0, 0.0);
    log.state.given_up = {{96'000, 48'000}};
    log.state.given_up_samples = 48'000;
    log.state.samples_in_file = 240'000 - 48'000 - 24'000;
    auto f = finish_recording(*m);
    ASSERT_TRUE(f) << f.error();
    ASSERT_EQ(m->granule_total, 240'000u);
    EXPECT_DOUBLE_EQ(f->file_duration_sec, 3.5);
    EXPECT_DOUBLE_EQ(f->lost_sec, 1.5);
    EXPECT_EQ(f->gaps, 2u);
    ASSERT_EQ(f->gaps_at.size(), 2u);
    EXPECT_EQ(f->gaps_at[0], (std::pair<double, double>{2.0, 1.0}));
    EXPECT_EQ(f->gaps_at[1], (std::pair<double, double>{4.5, 0.5}));
    EXPECT_DOUBLE_EQ(f->longest_gap_sec, 1.0);
}

TEST(Mixer, PeaksRiseWithPushesAndDecayWhenRead) {
    SinkLog log;
    auto m = testing::fake_mixer(log);
    auto mic = packet(-0.8f);
    auto sys = packet(0.9f);
    push_half_audio(*m, Half::mic, 1.0, mic);
    push_half_audio(*m, Half::system, 1.0, sys);
    auto p = read_peaks(*m, false);
    EXPECT_FLOAT_EQ(p[0], 0.9f);
    EXPECT_FLOAT_EQ(p[1], 0.8f);
    p = read_peaks(*m, true);
    EXPECT_FLOAT_EQ(p[0], 0.9f);
    EXPECT_FLOAT_EQ(m->peaks[0], 0.9f * 0.55f);
    EXPECT_FLOAT_EQ(m->peaks[1], 0.8f * 0.55f);
}

TEST(Mixer, SourceWordsAndLiveSeconds) {
    SinkLog log;
    auto m = testing::fake_mixer(log);
    for (const char* w : {"app", "app", "output", "app"}) add_source_word(*m, w);
    EXPECT_EQ(m->source_words, "app,output,app");
    Feed{*m}.run(0.0, 1.5, 0.0, kOff);
    EXPECT_DOUBLE_EQ(all_day_live_seconds(*m), 1.5);
}

TEST(Mixer, SharedBehindItsLockKeepsItsState) {
    SinkLog log;
    auto m = testing::fake_mixer(log);
    add_source_word(*m, "output");
    SharedMixer shared = share_mixer(std::move(m));
    {
        auto g = shared->lock();
        EXPECT_FALSE(g.poisoned());
        Feed{*g}.run(0.0, 5.0, 0.0, kOff);
        EXPECT_EQ(g->source_words, "output");
    }
    auto g = shared->lock();
    note_written_max(*g);
    auto f = finish_recording(*g);
    ASSERT_TRUE(f);
    EXPECT_DOUBLE_EQ(f->file_duration_sec, 5.0);
    EXPECT_EQ(log.closed_at, 5u * 48'000u);
}

}  // namespace
}  // namespace mivo::mix
