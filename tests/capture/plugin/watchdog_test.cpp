// The capture watchdog on the simulated machine: a half that dies and returns, a device choice
// made while paused, the stall back-off and the choice rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/plugin/watchdog.hpp"
#include "tests/capture/plugin/plugin_fixture.hpp"

namespace mivo::capture::plugin {
namespace {

using namespace std::chrono_literals;
using testing::PluginFixture;
namespace sim = audio::sim;

sim::Machine two_mic_machine() {
    sim::Machine m = win::testing::two_device_machine();
    m.inputs.push_back(win::testing::mic("mic-2", "Headset Mic"));
    return m;
}

class WatchdogTest : public PluginFixture {
protected:
    bool check() {
        return while_ticking([&] { return run_capture_watchdog(*state); });
    }
    RecordingSession session() { return (*state->lock())->session; }
};

TEST(WatchdogRules, StallBackOffDoublesUpTo16Seconds) {
    EXPECT_FALSE(stall_rebuild_due(false, false, 0, std::nullopt));
    EXPECT_FALSE(stall_rebuild_due(true, true, 0, std::nullopt));
    EXPECT_TRUE(stall_rebuild_due(true, false, 0, std::nullopt));
    EXPECT_TRUE(stall_rebuild_due(true, false, 0, 0.0));
    const std::vector<std::pair<std::uint32_t, double>> waits = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {9, 16}};
    for (auto [tries, secs] : waits) {
        EXPECT_FALSE(stall_rebuild_due(true, false, tries, secs - 0.01)) << tries;
        EXPECT_TRUE(stall_rebuild_due(true, false, tries, secs)) << tries;
    }
}

TEST(WatchdogRules, OnlyALiveHalfMovesOntoAChosenDevice) {
    RecordingSession s;
    records::DeviceChoice d;
    s.mic_on = true;
    s.sys_on = false;
    s.built_mic_uid = "mic-1";
    s.chosen_mic_uid = "mic-1";
    EXPECT_FALSE(device_choice_pending(s, d));
    s.chosen_mic_uid = std::nullopt;  // absent and present differ
    EXPECT_TRUE(device_choice_pending(s, d));
    s.mic_on = false;
    EXPECT_FALSE(device_choice_pending(s, d));
    s.sys_on = true;
    s.chosen_output_uid = "spk-2";
    EXPECT_TRUE(device_choice_pending(s, d));
    // The same id again moves a half only when it had fallen back to the default device.
    s.built_output_uid = "spk-2";
    s.sys_choice_new = true;
    EXPECT_FALSE(device_choice_pending(s, d));
    d.output_fell_back = true;
    EXPECT_TRUE(device_choice_pending(s, d));
}

TEST(WatchdogRules, ARefusedMicrophoneStopsCountingAsLive) {
    RecordingSession s;
    records::DeviceChoice d;
    s.mic_on = true;
    s.mic_down = true;
    s.mic_failure.failure_text = "access denied";
    s.mic_failure.failure_class = FailureClass::denied;
    drop_refused_mic(s, d);
    EXPECT_FALSE(s.mic_on);
    EXPECT_EQ(d.mic_missing, records::MicFailure::Denied);
    EXPECT_EQ(d.mic_error, "access denied");
}

TEST_F(WatchdogTest, NothingOpenMeansNothingToDo) {
    make_state();
    EXPECT_FALSE(check());
    EXPECT_EQ(watchdog_wait(*state), 500ms);
}

TEST_F(WatchdogTest, ChecksFasterInTheFirstFiveSeconds) {
    make_state();
    ASSERT_TRUE(start());
    EXPECT_EQ(watchdog_wait(*state), 100ms);
    run_for(6s);
    EXPECT_EQ(watchdog_wait(*state), 500ms);
}

TEST_F(WatchdogTest, AHalfThatDiesIsRebuiltWithItsBackOffAndComesBack) {
    make_state();
    ASSERT_TRUE(start());
    run_for(2s);
    EXPECT_FALSE(check());  // a healthy recording is left alone
    backend->remove_device("mic-1");
    ASSERT_TRUE(run_until([&] {
        auto g = state->lock();
        auto& rec = **g;
        return rec.capture && win::capture_health(*rec.capture).slots[0].has_failure();
    }));
    // The first check notes the death and tries a rebuild at once; the microphone is still gone.
    EXPECT_TRUE(check());
    EXPECT_TRUE(session().mic_down);
    EXPECT_EQ(session().halves_died, 1u);
    // The next try waits for the back-off.
    EXPECT_FALSE(check());
    backend->return_device("mic-1");
    run_for(2100ms);
    EXPECT_TRUE(check());
    EXPECT_FALSE(session().mic_down);
    EXPECT_TRUE(session().mic_on);
    run_for(2s);
    auto st = capture_status(*state);
    EXPECT_TRUE(st.sources.mic_live);
    auto summary = stop();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->halves_died, 1u);
    EXPECT_EQ(summary->halves_back, 1u);
    EXPECT_TRUE(summary->mic_down_sec.has_value());
    EXPECT_FALSE(summary->sys_down_sec.has_value());
    EXPECT_FALSE(summary->half_back.empty());
}

TEST_F(WatchdogTest, ADeviceChosenWhilePausedMovesTheRecordingAfterTheResume) {
    make_state(two_mic_machine());
    ASSERT_TRUE(start());
    run_for(1s);
    ASSERT_TRUE(pause_recording(*state));
    auto chosen = choose_device(*state, "mic", std::string("mic-2"));
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(*chosen);
    EXPECT_FALSE(check());  // no rebuild while paused
    EXPECT_EQ(capture_status(*state).devices.mic_uid, "mic-1");
    ASSERT_TRUE(resume_recording(*state));
    EXPECT_TRUE(check());
    const auto st = capture_status(*state);
    EXPECT_EQ(st.devices.mic_uid, "mic-2");
    EXPECT_EQ(st.devices.mic, "Headset Mic");
    EXPECT_FALSE(check());  // the choice is taken: nothing left to move
    run_for(2s);
    auto summary = stop();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->switches, 1u);
    EXPECT_EQ(summary->device_changes, 0u);
    EXPECT_GT(summary->mic_sec, 2.0);
}

TEST_F(WatchdogTest, DeviceChoiceAnswersAndRefusals) {
    make_state();
    auto none = choose_device(*state, "speaker", std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(start());
    for (std::string which : {"speaker", "Mic", ""}) {
        auto r = choose_device(*state, which, std::string("x"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "no such device to choose: " + which);
    }
    EXPECT_FALSE(session().mic_choice_new);
    auto same = choose_device(*state, "output", std::nullopt);  // the device it already runs on
    ASSERT_TRUE(same);
    EXPECT_TRUE(*same);
    EXPECT_FALSE(session().sys_choice_new);
    EXPECT_FALSE(check());
}

TEST_F(WatchdogTest, ARecordingThatDeliversNothingIsRebuiltAfterTheStallThreshold) {
    make_state();
    ASSERT_TRUE(start());
    run_for(1s);
    (void)capture_status(*state);  // notes the progress so far
    backend->set_mode("mic-1", sim::Mode::stalled);
    backend->set_mode("spk-1", sim::Mode::stalled);
    run_for(3500ms);  // past the 3 s stall threshold, before the halves give up after 4 s
    EXPECT_TRUE(capture_status(*state).stalled);
    EXPECT_TRUE(check());
    EXPECT_EQ(session().restarts, 1u);
    EXPECT_EQ(session().stall_tries, 1u);
    EXPECT_FALSE(check());  // the next try waits a second
}

}  // namespace
}  // namespace mivo::capture::plugin
