// Recorded time of a meeting: pauses and machine sleep are left out, short sleeps are not.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "capture/session/session_accounting.hpp"
#include "tests/support/log_lines.hpp"

namespace mivo::capture {
namespace {

using namespace std::chrono_literals;
using Secs = std::chrono::duration<double>;

Nanos ns(double secs) { return std::chrono::duration_cast<Nanos>(Secs(secs)); }

// An advance moves boot and awake time together, a sleep moves boot time alone. Neither touches
// the session, so a sleep is found only when a later check or stop compares the two.
enum class Op { advance, sleep, pause, resume, check, stop };
struct Step {
    Op op;
    double secs = 0;
};

// The numbers are what the session must show once the last step has run. Rows are filled by
// position, so a new or moved field means touching each row of kScenarios.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
    double elapsed;
    double paused;
    std::uint32_t pauses;
    double slept;
    std::uint32_t sleeps;
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class SessionClock : public ::testing::Test {
protected:
    // Has to be declared before s: members are initialised in this order, and the session's
    // initialiser already reads the clock.
    VirtualClock clock;
    RecordingSession s = new_recording_session(SessionStart{}, clock.boot(), clock);

    void run(const std::vector<Step>& steps) {
        for (const Step& st : steps) {
            switch (st.op) {
                case Op::advance: clock.advance(ns(st.secs)); break;
                case Op::sleep: clock.sleep_machine(ns(st.secs)); break;
                case Op::pause: session_pause(s, clock.boot()); break;
                case Op::resume: session_resume(s, clock.boot()); break;
                case Op::check: machine_sleep_seconds(s, clock); break;
                case Op::stop: session_stop_accounting(s, clock); break;
            }
        }
    }
};

class SessionTime : public SessionClock, public ::testing::WithParamInterface<Scenario> {};

TEST_P(SessionTime, RecordedTimeLeavesOutPausesAndLongSleeps) {
    const Scenario& sc = GetParam();
    ::testing::internal::CaptureStderr();
    run(sc.steps);
    ::testing::internal::GetCapturedStderr();
    // Read at the present time, so a running interval still open at the end is counted up to now:
    // the last 3 s of pause_then_resume give 10 + 3 = 13.
    EXPECT_NEAR(session_elapsed_secs(s, clock.boot()), sc.elapsed, 1e-9);
    EXPECT_NEAR(s.paused_secs, sc.paused, 1e-9);
    EXPECT_EQ(s.pauses, sc.pauses);
    EXPECT_NEAR(s.awake.slept_secs, sc.slept, 1e-9);
    EXPECT_EQ(s.awake.sleeps, sc.sleeps);
    // Both may be empty, as after a stop, but no moment may be counted as recorded and paused at
    // once.
    EXPECT_FALSE(s.running_since && s.paused_since);
}

// In sleep_40_while_recording boot time moves by 10 + 40 + 5 = 55 s; the check takes out 40 and
// leaves 15. The limit of 30 s is inclusive, which the rows with 30 and 29.9 pin from both sides.
// In stop_while_paused the stop closes the pause at 7 s, so the 9 s after it land nowhere.
const Scenario kScenarios[] = {
    {"pause_then_resume", {{Op::advance, 10}, {Op::pause}, {Op::advance, 5}, {Op::resume}, {Op::advance, 3}}, 13, 5, 1, 0, 0},
    {"three_pause_cycles",
     {{Op::advance, 2}, {Op::pause}, {Op::advance, 1}, {Op::resume}, {Op::advance, 2}, {Op::pause}, {Op::advance, 2},
      {Op::resume}, {Op::advance, 1}, {Op::pause}, {Op::advance, 3}, {Op::resume}},
     5, 6, 3, 0, 0},
    {"sleep_40_while_recording", {{Op::advance, 10}, {Op::sleep, 40}, {Op::check}, {Op::advance, 5}}, 15, 0, 0, 40, 1},
    {"sleep_20_stays_in_elapsed", {{Op::advance, 10}, {Op::sleep, 20}, {Op::check}}, 30, 0, 0, 0, 0},
    {"sleep_exactly_30_counts", {{Op::advance, 1}, {Op::sleep, 30}, {Op::check}}, 1, 0, 0, 30, 1},
    {"sleep_29_9_does_not", {{Op::advance, 1}, {Op::sleep, 29.9}, {Op::check}}, 30.9, 0, 0, 0, 0},
    {"sleep_60_while_paused",
     {{Op::advance, 10}, {Op::pause}, {Op::sleep, 60}, {Op::check}, {Op::resume}, {Op::advance, 5}, {Op::check}},
     15, 60, 1, 0, 0},
    // The check after the resume sees 41 s pass but only 1 s of recording time.
    {"sleep_while_paused_seen_after_resume",
     {{Op::advance, 10}, {Op::pause}, {Op::sleep, 40}, {Op::resume}, {Op::advance, 1}, {Op::check}}, 11, 40, 1, 0, 0},
    {"two_long_sleeps",
     {{Op::advance, 1}, {Op::sleep, 35}, {Op::check}, {Op::advance, 1}, {Op::sleep, 50}, {Op::check}}, 2, 0, 0, 85, 2},
    {"sleep_counted_at_stop", {{Op::advance, 5}, {Op::sleep, 45}, {Op::stop}}, 5, 0, 0, 45, 1},
    {"resume_while_running_changes_nothing", {{Op::advance, 4}, {Op::resume}, {Op::advance, 4}}, 8, 0, 0, 0, 0},
    {"pause_while_paused_changes_nothing",
     {{Op::advance, 4}, {Op::pause}, {Op::advance, 2}, {Op::pause}, {Op::advance, 3}, {Op::resume}}, 4, 5, 1, 0, 0},
    {"stop_while_paused", {{Op::advance, 10}, {Op::pause}, {Op::advance, 7}, {Op::stop}, {Op::advance, 9}}, 10, 7, 1, 0, 0},
    {"second_stop_finds_nothing_open",
     {{Op::advance, 10}, {Op::stop}, {Op::advance, 20}, {Op::sleep, 50}, {Op::stop}}, 10, 0, 0, 0, 0},
    {"resume_after_stop_changes_nothing", {{Op::advance, 3}, {Op::pause}, {Op::stop}, {Op::resume}, {Op::advance, 5}}, 3, 0, 1, 0, 0},
};

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Session, SessionTime, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionClock, StopClosesBothIntervalsAndAccounting) {
    run({{Op::advance, 10}, {Op::pause}, {Op::advance, 7}, {Op::stop}});
    EXPECT_FALSE(s.running_since.has_value());
    EXPECT_FALSE(s.paused_since.has_value());
    EXPECT_DOUBLE_EQ(s.running_secs, 10);
    EXPECT_TRUE(s.accounting_closed);
}

TEST_F(SessionClock, LongSleepIsLoggedAndMovesProgressInstants) {
    const Instant t0 = clock.boot();
    clock.advance(10s);
    s.mic_advanced_at = clock.boot();  // the microphone delivered just before the sleep
    // Now is t0 + 50 s. The microphone's instant goes from t0 + 10 to t0 + 50, the other two from
    // t0 to t0 + 40, so the ages below hold only awake time: 0 s and 10 s.
    clock.sleep_machine(40s);
    ::testing::internal::CaptureStderr();
    machine_sleep_seconds(s, clock);
    EXPECT_EQ(mivo::test::without_log_times(::testing::internal::GetCapturedStderr()), "[mivo] info capture: the machine was asleep for 40s; that is not lost audio\n");
    EXPECT_EQ(s.last_progress_at, t0 + 40s);       // moved by the sleep
    EXPECT_EQ(s.mic_advanced_at, clock.boot());    // moved, but not past now
    EXPECT_EQ(s.sys_advanced_at, t0 + 40s);
    EXPECT_EQ(session_ages(s, clock.boot()).mic, 0.0);
    EXPECT_DOUBLE_EQ(session_ages(s, clock.boot()).sys, 10.0);
}

TEST_F(SessionClock, ShortSleepLogsNothing) {
    clock.advance(1s);
    clock.sleep_machine(20s);
    ::testing::internal::CaptureStderr();
    machine_sleep_seconds(s, clock);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SessionClock, NewSessionStartsRunningWithDistinctToken) {
    const RecordingSession other = new_recording_session(SessionStart{}, clock.boot(), clock);
    EXPECT_NE(s.recording_token, other.recording_token);
    EXPECT_NE(s.recording_token, 0u);
    EXPECT_EQ(s.started_at_ms, 1'700'000'000'000u);
    EXPECT_TRUE(s.running_since.has_value());
    EXPECT_TRUE(s.awake.valid);
    EXPECT_EQ(s.awake.recorded_at_check, 0.0);
}

// Readings handed in directly: awake time that could not be read counts no sleep on that check
// nor on the next; counting resumes with the following pair of valid readings.
TEST(SessionSleepCheck, UnreadableAwakeTimeCountsNoSleepTwice) {
    // Built without new_recording_session, so the running interval and the first awake reading
    // have to be set by hand.
    RecordingSession s;
    s.running_since = Instant{};
    // Awake time starts at 100 s and boot time at 0: only differences between two checks count.
    // The first check sees 110 - 100 = 10 s awake in 10 s of boot time, so no sleep.
    s.awake = awake_clock_now(Instant{}, 100.0);
    auto at = [](double secs) { return Instant{ns(secs)}; };

    machine_sleep_seconds(s, AwakeReading{at(10), 110.0});
    machine_sleep_seconds(s, AwakeReading{at(60), std::nullopt});  // 40 s asleep, unreadable
    EXPECT_EQ(s.awake.slept_secs, 0.0);
    EXPECT_FALSE(s.awake.valid);
    // Measured from the last valid pair this would be 90 s of boot time against 1 s awake. It is
    // not counted, but the reading is valid and becomes the base for the next check.
    machine_sleep_seconds(s, AwakeReading{at(100), 111.0});  // 39 s asleep, previous unreadable
    EXPECT_EQ(s.awake.slept_secs, 0.0);
    ::testing::internal::CaptureStderr();
    machine_sleep_seconds(s, AwakeReading{at(150), 112.0});  // 49 s asleep, both valid
    ::testing::internal::GetCapturedStderr();
    EXPECT_DOUBLE_EQ(s.awake.slept_secs, 49.0);
    EXPECT_EQ(s.awake.sleeps, 1u);
}

TEST(SessionSleepCheck, InvalidStartReadingCountsNothingUntilTwoValid) {
    RecordingSession s;
    s.running_since = Instant{};
    s.awake = awake_clock_now(Instant{}, std::nullopt);
    // There is no valid awake time to compare with, so the 100 s gap counts nothing; this reading
    // only sets the base.
    machine_sleep_seconds(s, AwakeReading{Instant{ns(100)}, 50.0});
    EXPECT_EQ(s.awake.slept_secs, 0.0);
    EXPECT_TRUE(s.awake.valid);
}

// A clock whose awake time moves by a set step on every read.
class SteppingClock final : public Clock {
public:
    explicit SteppingClock(std::vector<double> steps) : steps_(std::move(steps)) {}
    std::int64_t wall_ms() const override { return 0; }
    Nanos awake() const override {
        // The step is added before the value is returned, so a first step of 0 yields 100 s. Past
        // the end of the list time stands still.
        const double step = reads_ < steps_.size() ? steps_[reads_] : 0.0;
        ++reads_;
        awake_ += ns(step);
        return awake_;
    }
    Nanos boot() const override { return ns(500); }
    void sleep_for(Nanos) override {}
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, Nanos,
                    const std::function<bool()>& pred) override {
        return pred();
    }
    mutable std::size_t reads_ = 0;

private:
    std::vector<double> steps_;
    mutable Nanos awake_{ns(100)};
};

// Each try reads awake time twice, and the two reads must lie close together. Here each try is
// 0.06 s wide, so after three tries and 3 x 2 = 6 reads it gives up with no value.
TEST(SessionAwakeBracket, ThreeWideBracketsGiveNoReading) {
    SteppingClock c({0, 0.06, 0, 0.06, 0, 0.06});
    const AwakeReading r = read_awake_bracketed(c);
    EXPECT_FALSE(r.awake_secs.has_value());
    EXPECT_EQ(c.reads_, 6u);
}

TEST(SessionAwakeBracket, NarrowSecondBracketGivesTheMean) {
    // Reads: 100, 100.06 (wide), 100.06, 100.10 (0.04 wide: valid).
    SteppingClock c({0, 0.06, 0, 0.04});
    // The second try passes, so no third is made. Its reads are averaged: (100.06 + 100.10) / 2 =
    // 100.08.
    const AwakeReading r = read_awake_bracketed(c);
    ASSERT_TRUE(r.awake_secs.has_value());
    EXPECT_NEAR(*r.awake_secs, 100.08, 1e-9);
    EXPECT_EQ(c.reads_, 4u);
}

}  // namespace
}  // namespace mivo::capture
