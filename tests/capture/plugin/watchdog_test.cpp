// The capture watchdog on the simulated machine: a half that dies and returns, a device choice
// made while paused, the stall back-off and the choice rules.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/plugin/recorder.hpp"
#include "capture/plugin/watchdog.hpp"
#include "capture/session/watchdog_cell.hpp"
#include "capture/session/session_levels.hpp"
#include "capture/session/track_levels.hpp"
#include "tests/capture/plugin/plugin_fixture.hpp"

namespace mivo::capture::plugin {
namespace {

using namespace std::chrono_literals;
using testing::PluginFixture;
namespace sim = mivo::audio::sim;

sim::Machine two_mic_machine() {
    sim::Machine m = audio::testing::two_device_machine();
    m.inputs.push_back(audio::testing::mic("mic-2", "Headset Mic"));
    return m;
}

class WatchdogTest : public PluginFixture {
protected:
    void SetUp() override {
        PluginFixture::SetUp();
        probe.clock = &clock;
    }
    bool check() {
        return while_ticking([&] { return run_capture_watchdog(*state, probe); });
    }
    // Lets a probe that is out answer.
    bool probe_answered() {
        return run_until([&] { return !probe.busy->load(); });
    }
    ProbeHandle probe;
    RecordingSession session() { return (*state->lock())->session; }
    // The microphone track's first values as the mixer holds them now.
    SavedFirstValues mic_first() {
        mix::SharedMixer mixer = (*state->lock())->mixer;
        auto m = mixer->lock();
        const LevelTrack* t = level_track_of(m->tracks[0].levels.get());
        return t ? SavedFirstValues{t->started, t->first_position, t->heard_from} : SavedFirstValues{};
    }
    // Both halves deliver nothing for longer than the stall threshold (before they give up after 4 s).
    void stall_both() {
        (void)capture_status(*state);  // notes the progress so far
        backend->set_mode("mic-1", sim::Mode::stalled);
        backend->set_mode("spk-1", sim::Mode::stalled);
        run_for(3500ms);
    }
    // Runs the recording with the watchdog checking every 500 ms (letting each probe it sends answer)
    // until cond holds; at most `limit` of clock time.
    bool watch_until(const std::function<bool()>& cond, Nanos limit = 60s) {
        for (Nanos t{0}; t < limit; t += 500ms) {
            if (cond()) return true;
            run_for(500ms);
            (void)check();
            if (probe.busy->load() && !probe_answered()) return false;
        }
        return cond();
    }
    void unstall_both() {
        backend->set_mode("mic-1", sim::Mode::signal);
        backend->set_mode("spk-1", sim::Mode::signal);
    }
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
    d.output.fell_back = true;
    EXPECT_TRUE(device_choice_pending(s, d));
}

// A rebuild opens again only what needs it: a half that runs on its device, with no choice for
// another waiting, keeps running; a stall opens both; keeping neither opens both.
TEST(WatchdogRules, ARebuildOpensAgainOnlyTheHalvesThatNeedIt) {
    struct Case {
        const char* what;
        bool stall, mic_down, sys_down, mic_running, sys_running;
        const char* chosen_mic;  // the microphone chosen while mic-1 runs
        bool want_mic, want_sys;
        bool open_mic, open_sys;
    };
    const Case cases[] = {
        {"the microphone went", false, true, false, false, true, nullptr, true, true, true, false},
        {"the meeting's sound went", false, false, true, true, false, nullptr, true, true, false, true},
        {"a stall opens both", true, false, false, true, true, nullptr, true, true, true, true},
        {"both went", false, true, true, false, false, nullptr, true, true, true, true},
        {"another microphone chosen", false, false, false, true, true, "mic-2", true, true, true, false},
        {"a half not marked down that no longer runs", false, false, false, false, true, nullptr, true, true, true, false},
        {"the microphone alone went, the meeting's sound is off", false, true, false, false, false, nullptr, true, false,
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingSession s;
        records::DeviceChoice d;
        s.mic_on = c.want_mic;
        s.sys_on = c.want_sys;
        s.mic_down = c.mic_down;
        s.sys_down = c.sys_down;
        s.built_mic_uid = "mic-1";
        s.chosen_mic_uid = c.chosen_mic ? std::optional<std::string>(c.chosen_mic) : s.built_mic_uid;
        const HalvesToOpen open = halves_to_open(c.stall, s, d, c.want_mic, c.want_sys, c.mic_running, c.sys_running);
        EXPECT_EQ(open.microphone, c.open_mic);
        EXPECT_EQ(open.system, c.open_sys);
    }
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
    EXPECT_EQ(d.mic.missing, records::MicFailure::Denied);
    EXPECT_EQ(d.mic.error, "access denied");
}

TEST_F(WatchdogTest, NothingOpenMeansNothingToDoAndNoTimedWake) {
    make_state();
    EXPECT_FALSE(check());
    EXPECT_EQ(watchdog_wait(*state), Nanos::max());
}

// The watchdog parked without a deadline while nothing is open is woken by the next start.
TEST_F(WatchdogTest, AStartWakesTheWatchdogThatSleepsWhileNothingIsOpen) {
    make_state();
    VirtualClock parked_on;
    std::atomic<int> woken{-1};
    std::thread watchdog([&] {
        watchdog_cell().register_current_thread();
        woken = watchdog_cell().park(parked_on, watchdog_wait(*state)) ? 1 : 0;
    });
    ASSERT_TRUE(parked_on.await_waiters(1));
    parked_on.advance(std::chrono::hours(24));
    EXPECT_EQ(woken.load(), -1);  // no deadline passes
    EXPECT_TRUE(start());
    watchdog.join();
    EXPECT_EQ(woken.load(), 1);
}

TEST_F(WatchdogTest, ChecksFasterInTheFirstFiveSeconds) {
    make_state();
    ASSERT_TRUE(start());
    EXPECT_EQ(watchdog_wait(*state), 100ms);
    run_for(6s);
    EXPECT_EQ(watchdog_wait(*state), 500ms);
}

TEST_F(WatchdogTest, AHalfThatDiesIsProbedAndRebuiltOnceItCanOpenAgain) {
    make_state();
    ASSERT_TRUE(start());
    std::atomic<int> told{0};  // those who show the recording's state (the tray) hear of the half
    state->on_recording_change([&] { ++told; });
    run_for(2s);
    EXPECT_FALSE(check());  // a healthy recording is left alone
    EXPECT_FALSE(probe.busy->load());
    backend->remove_device("mic-1");
    ASSERT_TRUE(run_until([&] {
        auto g = state->lock();
        auto& rec = **g;
        return rec.capture && audio::capture_health(*rec.capture).slots[0].has_failure();
    }));
    // The check notes the death and sends a probe rather than tearing the capture down.
    EXPECT_FALSE(check());
    EXPECT_TRUE(session().mic_down);
    EXPECT_EQ(session().halves_died, 1u);
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(capture_halves_down(*state), (HalvesDown{true, false}));
    ASSERT_TRUE(probe_answered());
    // The probe said no: nothing is rebuilt, another probe goes out.
    EXPECT_FALSE(check());
    EXPECT_TRUE(session().mic_down);
    ASSERT_TRUE(probe_answered());
    backend->return_device("mic-1");
    (void)take_probe_answer(probe);  // the "no" from before the device returned
    EXPECT_FALSE(check());           // this probe finds the device back
    ASSERT_TRUE(probe_answered());
    EXPECT_TRUE(check());  // … and the yes rebuilds the capture
    EXPECT_FALSE(session().mic_down);
    EXPECT_TRUE(session().mic_on);
    EXPECT_EQ(told.load(), 2);
    EXPECT_EQ(capture_halves_down(*state), HalvesDown{});
    run_for(2s);
    auto st = capture_status(*state);
    EXPECT_TRUE(st.sources.mic_live);
    auto summary = stop();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->halves_died, 1u);
    EXPECT_EQ(summary->halves_back, 1u);
    EXPECT_TRUE(summary->mic_down_sec.has_value());
    EXPECT_FALSE(summary->sys_down_sec.has_value());
    EXPECT_THAT(summary->half_back, ::testing::StartsWith("microphone down "));
}

TEST(ProbeVerdict, BackOffsTryAnywayAndForeignAnswers) {
    RecordingSession s;
    status::StatusTick tick;
    const Instant now = std::chrono::seconds(1000);
    s.running_since = now - std::chrono::seconds(100);
    s.recording_token = 7;
    s.mic_down = true;
    s.mic_down_since = now - std::chrono::seconds(1);
    // Due at once with no rebuild yet; a yes for this recording rebuilds now.
    auto v = watchdog_verdict(s, tick, true, true, false, true, 7, true, std::nullopt, now);
    ASSERT_TRUE(v.halves);
    EXPECT_TRUE(v.halves->microphone);
    EXPECT_TRUE(v.rebuild_now);
    // A yes that was made for another recording counts nowhere.
    v = watchdog_verdict(s, tick, true, true, false, true, 8, true, std::nullopt, now);
    EXPECT_FALSE(v.yes_here);
    EXPECT_FALSE(v.rebuild_now);
    // A pending choice or a stall leaves the rebuild to the watchdog's own causes.
    EXPECT_FALSE(watchdog_verdict(s, tick, true, true, true, true, 7, true, std::nullopt, now).rebuild_now);
    // After a rebuild the microphone waits 5 s, with 4 quick deaths 80 s.
    s.last_rebuild_at = now - std::chrono::seconds(4);
    EXPECT_FALSE(watchdog_verdict(s, tick, true, true, false, true, 7, true, std::nullopt, now).halves);
    EXPECT_EQ(rebuild_blocker(s, tick, Half::mic, now), 3);
    s.last_rebuild_at = now - std::chrono::seconds(5);
    EXPECT_TRUE(watchdog_verdict(s, tick, true, true, false, true, 7, true, std::nullopt, now).rebuild_now);
    s.mic_quick_deaths = 4;
    s.last_rebuild_at = now - std::chrono::seconds(79);
    EXPECT_EQ(rebuild_blocker(s, tick, Half::mic, now), 3);
    // A half that delivered again after it was marked down still looks delivering.
    s.last_rebuild_at.reset();
    tick.sources.mic_live = true;
    s.mic_advanced_at = now;
    EXPECT_EQ(rebuild_blocker(s, tick, Half::mic, now), 4);
    EXPECT_FALSE(watchdog_verdict(s, tick, true, true, false, true, 7, true, std::nullopt, now).halves);
    // The meeting's sound down 12 s with no yes: try anyway once it reaches 10 s (then 20 s …).
    RecordingSession q;
    q.running_since = now - std::chrono::seconds(100);
    q.sys_down = true;
    q.sys_down_since = now - std::chrono::seconds(12);
    status::StatusTick quiet;
    v = watchdog_verdict(q, quiet, true, true, false, false, std::nullopt, true, sound_down_for(q, now), now);
    EXPECT_TRUE(v.try_anyway);
    EXPECT_TRUE(v.rebuild_now);
    q.sys_blind_tries = 1;
    v = watchdog_verdict(q, quiet, true, true, false, false, std::nullopt, true, sound_down_for(q, now), now);
    EXPECT_FALSE(v.try_anyway);
    // Paused: nothing is due, and the blocker says so.
    q.running_since.reset();
    EXPECT_FALSE(watchdog_verdict(q, quiet, true, true, false, true, 0, true, 100.0, now).halves);
    EXPECT_EQ(rebuild_blocker(q, quiet, Half::system, now), 1);
}

// A half that went down because the machine's devices changed after the last rebuild (its device
// went away, the default output it follows moved) waits for no back-off; one that went down before
// that rebuild, or failed with its device there, waits as before.
TEST(ProbeVerdict, AHalfWhoseDevicesChangedSinceTheLastRebuildWaitsForNoBackOff) {
    struct Case {
        const char* what;
        Half half;
        bool device_changed;
        int down_after_rebuild;  // seconds; negative: it went down before the rebuild
        bool due;
    };
    const Case cases[] = {
        {"the microphone's device went after the rebuild", Half::mic, true, 1, true},
        {"the meeting's output moved after the rebuild", Half::system, true, 1, true},
        {"the microphone's device went before the rebuild", Half::mic, true, -1, false},
        {"the microphone failed with its device there", Half::mic, false, 1, false},
        {"the meeting's sound failed with its device there", Half::system, false, 1, false},
    };
    const Instant now = std::chrono::seconds(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingSession s;
        status::StatusTick tick;
        s.running_since = now - std::chrono::seconds(100);
        s.recording_token = 7;
        s.last_rebuild_at = now - std::chrono::seconds(2);
        s.mic_quick_deaths = s.sys_quick_deaths = 3;
        HalfSlot slot{std::string("gone"), true, FailureClass::failed, c.device_changed};
        const Instant since = *s.last_rebuild_at + std::chrono::seconds(c.down_after_rebuild);
        if (c.half == Half::mic) {
            s.mic_down = true;
            s.mic_down_since = since;
            s.mic_failure = slot;
        } else {
            s.sys_down = true;
            s.sys_down_since = since;
            s.sys_failure = slot;
        }
        const auto v = watchdog_verdict(s, tick, true, true, false, true, 7, true, sound_down_for(s, now), now);
        EXPECT_EQ(v.rebuild_now, c.due);
        EXPECT_EQ(rebuild_blocker(s, tick, c.half, now), c.due ? std::nullopt : std::optional<int>(3));
    }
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
    EXPECT_EQ(capture_status(*state).devices.mic.uid, "mic-1");
    ASSERT_TRUE(resume_recording(*state));
    EXPECT_TRUE(check());
    const auto st = capture_status(*state);
    EXPECT_EQ(st.devices.mic.uid, "mic-2");
    EXPECT_EQ(st.devices.mic.name, "Headset Mic");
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

TEST_F(WatchdogTest, AnEmptyDeviceIdNamesTheDefaultDeviceLikeAMissingOne) {
    make_state();
    ASSERT_TRUE(start());  // both halves on their default devices
    struct Case {
        const char* which;
        std::optional<std::string> uid;
    };
    const Case cases[] = {
        {"mic", std::nullopt},
        {"mic", std::string()},
        {"output", std::nullopt},
        {"output", std::string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.which) + (c.uid ? " \"\"" : " none"));
        auto chosen = choose_device(*state, c.which, c.uid);
        ASSERT_TRUE(chosen);
        EXPECT_TRUE(*chosen);
        const RecordingSession s = session();
        EXPECT_FALSE(s.mic_choice_new);
        EXPECT_FALSE(s.sys_choice_new);
        EXPECT_EQ(s.chosen_mic_uid, std::nullopt);
        EXPECT_EQ(s.chosen_output_uid, std::nullopt);
        EXPECT_FALSE(check());
    }
    auto summary = stop();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->switches, 0u);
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

TEST_F(WatchdogTest, AStallAsksOnceWhatWasPlayingAndItsTimelineLineNamesTheApplications) {
    install(audio::testing::two_device_machine());
    CaptureEnv e = env();
    std::vector<std::function<void()>> sent;
    e.playing_apps = [] { return std::vector<std::string>{"Zoom", "Microsoft Teams"}; };
    e.playing_apps_starter = [&sent](std::function<void()> body) {
        sent.push_back(std::move(body));
        return true;
    };
    state = std::make_shared<CaptureState>(e);
    ASSERT_TRUE(start());
    run_for(1s);
    stall_both();
    ASSERT_TRUE(capture_status(*state).stalled);
    EXPECT_TRUE(check());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(session().apps_line.has_value());
    // The stall goes on: the second attempt, a second later, asks nobody.
    run_for(1100ms);
    EXPECT_TRUE(check());
    EXPECT_EQ(session().stall_tries, 2u);
    EXPECT_EQ(sent.size(), 1u);
    // An answer meant for another recording changes nothing; the right one fills the line.
    ask_what_is_playing(state, session().recording_token + 1, 0);
    EXPECT_EQ(session().stall_line_apps.at(0), "");
    sent[0]();
    EXPECT_EQ(session().stall_line_apps.at(0), "Zoom, Microsoft Teams");
    unstall_both();
    run_for(1s);
    (void)check();
    run_for(2s);
    auto summary = stop();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->stall_playing, "1: Zoom, Microsoft Teams");
}

TEST_F(WatchdogTest, AStallLineKeepsNoApplicationsWhenNobodyCanBeSentToAsk) {
    install(audio::testing::two_device_machine());
    CaptureEnv e = env();
    bool asked = false;
    e.playing_apps = [&asked] {
        asked = true;
        return std::vector<std::string>{"Zoom"};
    };
    e.playing_apps_starter = [](std::function<void()>) { return false; };
    state = std::make_shared<CaptureState>(e);
    ASSERT_TRUE(start());
    run_for(1s);
    stall_both();
    EXPECT_TRUE(check());
    EXPECT_FALSE(asked);
    unstall_both();
    run_for(2s);
    auto summary = stop();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->stall_playing, "");
}

TEST_F(WatchdogTest, TheSameMicrophoneKeepsItsFirstValuesThroughARebuildAnotherStartsAfresh) {
    make_state(two_mic_machine());
    ASSERT_TRUE(start());
    run_for(2s);
    const SavedFirstValues before = mic_first();
    ASSERT_TRUE(before.present);
    stall_both();
    unstall_both();
    EXPECT_TRUE(check());  // rebuilt onto the same microphone
    run_for(2s);
    EXPECT_EQ(mic_first(), before);

    ASSERT_TRUE(choose_device(*state, "mic", std::string("mic-2")));
    EXPECT_TRUE(check());  // moved onto the other microphone
    run_for(2s);
    const SavedFirstValues after = mic_first();
    EXPECT_TRUE(after.present);
    EXPECT_GT(after.first_position, before.first_position);
    auto summary = stop();
    ASSERT_TRUE(summary) << summary.error();
}

TEST_F(WatchdogTest, AMicrophoneOfExactZerosIsTriedAgainOnceThenReportedSilent) {
    make_state();
    backend->set_mode("mic-1", sim::Mode::zeros);
    ASSERT_TRUE(start());
    // Zeros from a microphone not tested yet end its half after 4 s; no privacy switch reads off,
    // so it is brought back, and from then on its zeros are recorded as they come.
    ASSERT_TRUE(watch_until([&] { return session().halves_died >= 1 && session().halves_back >= 1; }));
    ASSERT_TRUE(watch_until([&] { return capture_status(*state).sources.mic_silent; }));
    auto st = capture_status(*state);
    EXPECT_TRUE(st.sources.mic_live);
    EXPECT_FALSE(st.sources.mic_ever_heard);
    EXPECT_TRUE(st.sources.sys_ever_heard);
    EXPECT_FALSE(st.stalled);
    EXPECT_EQ(session().halves_died, 1u);  // tested once: the zeros no longer end the half

    backend->set_mode("mic-1", sim::Mode::signal);
    run_for(1s);
    st = capture_status(*state);
    EXPECT_FALSE(st.sources.mic_silent);
    EXPECT_TRUE(st.sources.mic_ever_heard);
    auto summary = stop();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->halves_died, 1u);
    EXPECT_EQ(summary->halves_back, 1u);
}

TEST_F(WatchdogTest, ARemovedDefaultOutputMovesTheMeetingsSoundOntoTheNewDefault) {
    sim::Machine m = audio::testing::two_device_machine();
    m.outputs.push_back(audio::testing::speakers("spk-2", "Headphones"));
    make_state(std::move(m));
    ASSERT_TRUE(start());
    run_for(2s);
    backend->remove_device("spk-1");
    backend->set_default(mivo::audio::Flow::render, std::string("spk-2"));
    ASSERT_TRUE(watch_until([&] {
        const auto st = capture_status(*state);
        return st.devices.output.uid == "spk-2" && st.sources.sys_live;
    }));
    run_for(2s);
    EXPECT_TRUE(capture_status(*state).sources.mic_live);
    auto summary = stop();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->device_changes, 1u);
    EXPECT_EQ(summary->switches, 0u);
    EXPECT_GE(summary->halves_died, 1u);
    EXPECT_GT(summary->sys_sec, 3.0);
}

// A device that goes and comes back, twice within a few seconds, is heard again at once each time:
// no back-off of a half that keeps failing holds the half that follows it.
TEST_F(WatchdogTest, ADeviceThatGoesAndComesBackTwiceIsOpenedAgainAtOnceEachTime) {
    struct Case {
        const char* what;
        Half half;
        const char* device;
    };
    const Case cases[] = {
        {"the microphone", Half::mic, "mic-1"},
        {"the speakers", Half::system, "spk-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_state();
        ASSERT_TRUE(start());
        run_for(6s);
        auto live = [&] {
            const auto st = capture_status(*state);
            return c.half == Half::mic ? st.sources.mic_live : st.sources.sys_live;
        };
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            backend->remove_device(c.device);
            ASSERT_TRUE(watch_until([&] { return c.half == Half::mic ? session().mic_down : session().sys_down; }, 5s));
            run_for(1s);
            backend->return_device(c.device);
            EXPECT_TRUE(watch_until([&] { return !(c.half == Half::mic ? session().mic_down : session().sys_down); }, 1500ms));
            run_for(1s);
            EXPECT_TRUE(live());
        }
        auto summary = stop();
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(summary->halves_back, 2u);
    }
}

// A half whose device goes away is opened again, alone, on the device that takes its place: the other
// half keeps running on its own device (the same thread), its track without a hole, and the gap of the
// half that went is a hole at its place in its part of the summary and among the gaps.
TEST_F(WatchdogTest, AHalfWhoseDeviceGoesIsOpenedAgainAloneAndTheOtherKeepsItsTimeLine) {
    struct Case {
        const char* what;
        Half lost;
        const char* gone;
        const char* next;
    };
    const Case cases[] = {
        {"the microphone goes", Half::mic, "mic-1", "mic-2"},
        {"the speakers go", Half::system, "spk-1", "spk-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Machine m = two_mic_machine();
        m.outputs.push_back(audio::testing::speakers("spk-2", "Headphones"));
        make_state(std::move(m));
        ASSERT_TRUE(start());
        // The streams the halves started (the microphone one, the meeting's sound one or more).
        const std::uint64_t opening = backend->calls("start");
        run_for(2s);
        const Half kept = c.lost == Half::mic ? Half::system : Half::mic;
        backend->remove_device(c.gone);
        backend->set_default(c.lost == Half::mic ? mivo::audio::Flow::capture : mivo::audio::Flow::render,
                             std::string(c.next));
        ASSERT_TRUE(watch_until([&] { return session().halves_back >= 1; }));
        run_for(2s);
        EXPECT_EQ(backend->calls("start") - opening, c.lost == Half::mic ? 1u : opening - 1)
            << "the half that kept its device was opened again";
        const auto st = capture_status(*state);
        EXPECT_TRUE(st.sources.mic_live);
        EXPECT_TRUE(st.sources.sys_live);
        EXPECT_EQ(c.lost == Half::mic ? st.devices.mic.uid : st.devices.output.uid, c.next);
        auto summary = stop();
        ASSERT_TRUE(summary) << summary.error();
        const std::string& kept_lost = kept == Half::mic ? summary->mic_lost : summary->sys_lost;
        const std::string& lost_lost = c.lost == Half::mic ? summary->mic_lost : summary->sys_lost;
        EXPECT_THAT(kept_lost, ::testing::Not(::testing::HasSubstr("holes"))) << kept_lost;
        EXPECT_THAT(kept_lost, ::testing::Not(::testing::HasSubstr("moved"))) << kept_lost;
        EXPECT_THAT(lost_lost, ::testing::StartsWith("1 holes ")) << lost_lost;
        ASSERT_FALSE(summary->gaps_at.empty());
        const auto& [at, length] = summary->gaps_at.back();
        EXPECT_GE(at, 1.9);
        EXPECT_LE(at, 2.6);
        EXPECT_GT(length, 0.0);
        EXPECT_GE(summary->lost_sec, length - 1e-9);
        EXPECT_NEAR(summary->file_duration_sec, summary->wall_clock_sec, 0.1) << "nothing squeezed out";
        EXPECT_EQ(summary->halves_back, 1u);
        EXPECT_EQ(summary->device_changes, 1u);
    }
}

}  // namespace
}  // namespace mivo::capture::plugin
