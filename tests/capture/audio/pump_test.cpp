// How a running half ends: silence rules, the all-zero test, device failures, default output moves;
// what it hands the mixer (downmix, sample formats, time stamps); the watchdog's reopening.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "capture/mix/shared_mixer.hpp"
#include "capture/session/session_levels.hpp"
#include "capture/audio/capture_halves.hpp"
#include "capture/audio/half_pump.hpp"
#include "capture/audio/mic_privacy.hpp"
#include "tests/capture/mix/fake_sink.hpp"
#include "tests/capture/audio/sim_fixture.hpp"

namespace mivo::capture::audio {
namespace {

using namespace std::chrono_literals;
using testing::SimFixture;
namespace sim = mivo::audio::sim;

// A packet's bytes become its mono frames in one pass: the microphone keeps the sum of a frame's
// channels, the meeting's sound takes their mean; samples are read in the reported format, never
// past the packet's bytes (a frame cut short keeps what it holds, frames past the bytes are silence).
TEST(PacketMono, DownmixesTheReportedFormatAndNeverReadsPastTheData) {
    const float stereo[4] = {0.25f, 0.25f, 0.5f, -0.5f};
    const float three[3] = {0.1f, 0.2f, 0.4f};
    const std::int16_t s16raw[3] = {16384, -32768, 32767};
    const float zeros[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    struct Case {
        const char* what;
        Half half;
        std::span<const std::byte> data;
        std::uint32_t frames;
        std::uint64_t channels;
        bool s16;
        std::vector<float> mono;
        bool heard;
    } cases[] = {
        {"the microphone sums", Half::mic, std::as_bytes(std::span(stereo)), 2, 2, false, {0.5f, 0.0f}, true},
        {"the meeting's sound takes the mean", Half::system, std::as_bytes(std::span(stereo)), 2, 2, false, {0.25f, 0.0f}, true},
        {"16-bit samples are scaled", Half::mic, std::as_bytes(std::span(s16raw)), 3, 1, true,
         {0.5f, -1.0f, 32767.0f / 32768.0f}, true},
        {"frames past the bytes are silence", Half::mic, std::as_bytes(std::span(three)).first(8), 4, 2, false,
         {0.1f + 0.2f, 0.0f, 0.0f, 0.0f}, true},
        {"a frame cut short keeps what it holds", Half::system, std::as_bytes(std::span(three)), 3, 2, false,
         {(0.1f + 0.2f) / 2.0f, 0.4f / 2.0f, 0.0f}, true},
        {"a packet of zeros is not heard", Half::mic, std::as_bytes(std::span(zeros)), 2, 2, false, {0.0f, 0.0f}, false},
        {"no channels give silence", Half::mic, std::as_bytes(std::span(stereo)), 2, 0, false, {0.0f, 0.0f}, false},
    };
    for (const Case& c : cases) {
        PumpFormat f;
        f.channels = c.channels;
        if (c.s16) {
            f.type = mivo::audio::SampleType::int16;
            f.bits = 16;
        }
        std::vector<float> mono{9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f};  // what a packet before left
        EXPECT_EQ(packet_mono(c.half, c.data, c.frames, f, mono), c.heard) << c.what;
        EXPECT_EQ(mono, c.mono) << c.what;
    }
}

// The silence rule on its own: a half expected to deliver that has delivered nothing for 4 s is
// silent (3.9 s is not); a microphone of exact zeroes gets the all-zero test instead; a per-process
// capture is expected to deliver only once it delivered a silent packet.
TEST(DeliveryWatch, TheSilenceRule) {
    const Nanos t0 = std::chrono::seconds(100);
    PumpFormat mic_format;
    PumpFormat loopback;
    loopback.continuous = false;
    PumpFormat per_process;
    per_process.continuous = false;
    per_process.process_loopback = true;
    using V = DeliveryWatch::Verdict;
    struct Case {
        const char* what;
        Half half;
        PumpFormat format;
        bool zero_test;
        std::vector<std::pair<Nanos, bool>> packets;  // (after t0, all zero)
        Nanos checked;                                // after t0
        V verdict;
    } cases[] = {
        {"a microphone quiet for 3.9 s runs", Half::mic, mic_format, false, {}, 3900ms, V::runs},
        {"a microphone quiet for 4 s is silent", Half::mic, mic_format, false, {}, 4s, V::silent},
        {"the count starts at its last packet", Half::mic, mic_format, false, {{2s, false}}, 5900ms, V::runs},
        {"a pause of packets ends it", Half::mic, mic_format, false, {{2s, false}}, 6s, V::silent},
        {"exact zeroes from the start get the test", Half::mic, mic_format, true, {{1s, true}, {3s, true}}, 4s, V::zero_test},
        {"one heard sample ends the test", Half::mic, mic_format, true, {{1s, true}, {3s, false}}, 6900ms, V::runs},
        {"a tested microphone counts zero packets", Half::mic, mic_format, false, {{3s, true}}, 4s, V::runs},
        {"a loopback without silent playback never ends", Half::system, loopback, false, {}, 60s, V::runs},
        {"a quiet per-process capture never ends", Half::system, per_process, false, {{1s, false}}, 60s, V::runs},
        {"after a silent packet a per-process pause ends it", Half::system, per_process, false, {{1s, true}}, 5s, V::silent},
    };
    for (const Case& c : cases) {
        DeliveryWatch w = DeliveryWatch::start(c.half, c.format, c.zero_test, t0);
        for (const auto& [at, zero] : c.packets) w.packet(zero, t0 + at);
        EXPECT_EQ(w.check(t0 + c.checked), c.verdict) << c.what;
    }
}

// The sink hands each packet on to the mixer, drops what comes once the stop
// flag is up, and hands the half's thread how the stream ended (the first end stays).
TEST(HalfSink, PushesUntilTheStopAndTellsHowTheStreamEnded) {
    mix::testing::SinkLog log;
    mix::SharedMixer mixer = mix::share_mixer(mix::testing::fake_mixer(log));
    VirtualClock clock;
    std::atomic<bool> stop{false};
    HalfSink sink(Half::mic, PumpFormat{"mic-1", 1, 48'000, mivo::audio::SampleType::float32, 32, true, false}, mixer,
                  clock, stop);
    const std::vector<float> samples(480, 0.25f);
    mivo::audio::Packet p{std::as_bytes(std::span(samples)), 480, 0, clock.boot()};
    auto pushes = [&] {
        auto g = mixer->lock();
        return g->tracks[0].pushes;
    };
    sink.packet(p);
    sink.settle();
    EXPECT_EQ(pushes(), 1u);
    EXPECT_TRUE(sink.watch().heard);
    stop.store(true);
    p.position = 480;
    sink.packet(p);
    sink.settle();
    EXPECT_EQ(pushes(), 1u);
    EXPECT_FALSE(sink.wait_for_end(0ms));
    sink.ended(mivo::audio::Error{mivo::audio::Error::Kind::device_gone, "the device was unplugged"});
    sink.ended(mivo::audio::Error{mivo::audio::Error::Kind::failed, "a later word"});
    HalfFailure gone = plain_failure("this half's audio stopped arriving: the device was unplugged");
    gone.device_changed = true;  // the device went away: it may open again as soon as one is there
    EXPECT_EQ(sink.wait_for_end(0ms), gone);
}

// The layer's thread only hands packets on: while the mixer is held (a stalled encoder or disk),
// every packet goes into the queue without waiting. What passes the queue's 10 s is dropped (packets that came
// later than the 10 s of the first), and
// once the mixer is free the dropped stretch is a hole at its place in the half's track, counted as
// silence filled in, with the audio before and after it where it was heard.
TEST(HalfSink, TheLayersThreadNeverWaitsForTheMixerAndWhatTheQueueCannotHoldIsAHoleAtItsPlace) {
    mix::testing::SinkLog log;
    mix::SharedMixer mixer = mix::share_mixer(mix::testing::fake_mixer(log));
    VirtualClock clock;
    std::atomic<bool> stop{false};
    HalfSink sink(Half::mic, PumpFormat{"mic-1", 1, 48'000, mivo::audio::SampleType::float32, 32, true, false}, mixer,
                  clock, stop);
    const std::vector<float> samples(4800, 0.25f);
    const Nanos t0 = clock.boot();
    auto feed = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            clock.advance(100ms);
            const std::uint64_t at = static_cast<std::uint64_t>(i) * 4800;
            sink.packet(mivo::audio::Packet{std::as_bytes(std::span(samples)), 4800, at, t0 + Nanos(std::int64_t(i) * 100'000'000)});
        }
    };
    std::future<void> layer;
    {
        auto held = mixer->lock();
        // The first packet reaches the mixing thread, which then waits for the mixer; 12 s follow.
        feed(0, 1);
        for (int i = 0; i < 1000 && sink.waiting_frames() > 0; ++i) std::this_thread::sleep_for(5ms);
        layer = std::async(std::launch::async, [&] { feed(1, 120); });
        const bool handed_on = layer.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(handed_on) << "the layer's thread waited for the mixer";
        EXPECT_EQ(held->tracks[0].pushes, 0u);
    }
    layer.wait();
    // 100 packets waited (1 to 100), the 19 after them were dropped.
    sink.settle();
    const std::uint64_t dropped = sink.dropped_frames() / 4800;
    EXPECT_EQ(dropped, 19u);
    feed(120, 130);
    sink.settle();
    auto g = mixer->lock();
    const mix::Track& t = g->tracks[0];
    EXPECT_EQ(t.pushes, 130u - dropped);
    EXPECT_EQ(t.gaps.hole_count, 1u);
    ASSERT_EQ(t.holes.size(), 1u);
    EXPECT_NEAR(static_cast<double>(t.holes[0].first), (120.0 - static_cast<double>(dropped)) * 4800, 960);
    EXPECT_NEAR(static_cast<double>(t.holes[0].second), static_cast<double>(dropped) * 4800, 960);
    EXPECT_EQ(t.filled, t.holes[0].second);
    EXPECT_NEAR(static_cast<double>(t.end), 130.0 * 4800, 960);
}

class PumpTest : public SimFixture {
protected:
    void SetUp() override {
        auto m = mix::testing::fake_mixer(log);
        m->tracks[0].levels = make_session_levels();
        m->tracks[1].levels = make_session_levels();
        mixer = mix::share_mixer(std::move(m));
    }
    void TearDown() override {
        if (capture) while_ticking([&] {
                release_capture(capture);
                return 0;
            });
        SimFixture::TearDown();
    }
    void open(bool mic, bool sys, std::optional<std::string> out_uid = std::nullopt) {
        auto c = open_capture(backend, mixer, std::nullopt, mic, sys, std::nullopt, out_uid);
        ASSERT_TRUE(c) << c.error().text;
        capture.emplace(std::move(*c));
    }
    HalfSlot slot(int half) { return capture_health(*capture).slots[static_cast<std::size_t>(half)]; }
    bool failed(int half) { return slot(half).has_failure(); }
    void stop() {
        while_ticking([&] {
            release_capture(capture);
            return 0;
        });
    }

    mix::testing::SinkLog log;
    mix::SharedMixer mixer;
    std::optional<Capture> capture;
};

TEST_F(PumpTest, MicrophoneOfSilentPacketsGetsTheZeroTestOncePerRecording) {
    install(testing::two_device_machine());
    backend->set_mode("mic-1", sim::Mode::silent);
    open(true, false);
    run_for(3900ms);
    EXPECT_FALSE(failed(0));
    ASSERT_TRUE(run_until([&] { return failed(0); }, 1s));
    // The simulated machine has no privacy switch to read: the text says only what is known.
    EXPECT_EQ(slot(0).failure_text, "the microphone sent only silence (exact zeroes) for 4s; this system has no privacy switch Mivo can read");
    EXPECT_TRUE(slot(0).after_open);
    {
        auto g = mixer->lock();
        EXPECT_EQ(g->tested_microphones, std::vector<std::string>{"mic-1"});
    }
    // Reopened on the same device in the same recording: the test does not fire again; the
    // packets keep coming, so the half runs on.
    stop();
    open(true, false);
    run_for(8s);
    EXPECT_FALSE(failed(0));
    stop();
    // A new recording tests the microphone again.
    SetUp();
    open(true, false);
    EXPECT_TRUE(run_until([&] { return failed(0); }, 5s));
}

// The line says the switches read on only where they were read; a switch that cannot be read beside
// others that read on does not make them unknown.
TEST_F(PumpTest, ZeroesSayTheSwitchesReadOnOnlyWhereTheyCanBeRead) {
    const std::vector<std::pair<std::array<std::optional<std::string>, 4>, std::string_view>> cases = {
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, kZeroesNoSwitch},
        {{"Allow", "Allow", "Allow", "Allow"}, kZeroesSwitchesOn},
        {{std::nullopt, std::nullopt, "Allow", std::nullopt}, kZeroesSwitchesOn},
        {{"", std::nullopt, std::nullopt, std::nullopt}, kZeroesSwitchesOn},
    };
    for (const auto& [values, text] : cases) {
        SetUp();
        auto m = testing::two_device_machine();
        m.consent = values;
        install(m);
        backend->set_mode("mic-1", sim::Mode::zeros);
        open(true, false);
        ASSERT_TRUE(run_until([&] { return failed(0); }, 5s));
        EXPECT_EQ(slot(0).failure_text, text);
        EXPECT_EQ(slot(0).failure_class, FailureClass::failed);
        stop();
    }
}

// A microphone that delivered sound and is opened again in the same recording (it went away and
// came back) may hear a quiet room: its exact zeros are recorded, not taken for a switch.
TEST_F(PumpTest, MicrophoneThatWasHeardIsNotZeroTestedWhenOpenedAgain) {
    install(testing::two_device_machine());
    open(true, false);
    run_for(1s);
    stop();
    backend->set_mode("mic-1", sim::Mode::zeros);
    open(true, false);
    run_for(6s);
    EXPECT_FALSE(failed(0)) << *slot(0).failure_text;
}

TEST_F(PumpTest, ZeroesWithASwitchOffAnswerTheRefusal) {
    auto m = testing::two_device_machine();
    install(m);
    backend->set_mode("mic-1", sim::Mode::zeros);
    open(true, false);
    backend->edit([](sim::Machine& mm) { mm.consent[2] = "deny"; });
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run_until([&] { return failed(0); }, 5s));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(slot(0).failure_text, "permission denied: " + std::string(kMicAccessText));
    EXPECT_EQ(slot(0).failure_class, FailureClass::denied);
    EXPECT_THAT(err, ::testing::HasSubstr("warning capture: microphone sent only zeroes and is switched off: \u00ablet desktop apps "
                                          "access your microphone\u00bb is off\n"));
    EXPECT_THAT(err, ::testing::HasSubstr("warning capture: the microphone stopped delivering mid-meeting: permission denied: "));
}

TEST_F(PumpTest, MicrophoneWhoseEventStopsEndsAfterFourSeconds) {
    install(testing::two_device_machine());
    open(true, false);
    run_for(500ms);
    backend->set_mode("mic-1", sim::Mode::stalled);
    run_for(3900ms);
    EXPECT_FALSE(failed(0));  // a gap of 3.9 s does not end it
    ASSERT_TRUE(run_until([&] { return failed(0); }, 3s));
    EXPECT_EQ(slot(0).failure_text, "this half delivered nothing for 4s without an error");
    EXPECT_EQ(slot(0).failure_class, FailureClass::failed);
    EXPECT_FALSE(slot(0).device_changed);  // a device that is there and fails waits for its back-off
}

TEST_F(PumpTest, UnpluggedDeviceEndsTheHalfWithItsError) {
    install(testing::two_device_machine());
    open(true, true);
    run_for(300ms);
    backend->remove_device("mic-1");
    ASSERT_TRUE(run_until([&] { return failed(0); }, 1s));
    EXPECT_EQ(slot(0).failure_text, "this half's audio stopped arriving: the device was unplugged");
    EXPECT_TRUE(slot(0).after_open);
    EXPECT_TRUE(slot(0).device_changed);  // it may open again as soon as a device is there
    EXPECT_FALSE(failed(1));  // the other half goes on
}

TEST_F(PumpTest, AStreamThatEndsByItselfEndsTheHalfWithTheLayersWords) {
    install(testing::two_device_machine());
    open(true, false);
    run_for(100ms);
    backend->add_fault(sim::Fault{"packet", "mic-1", mivo::audio::Error{mivo::audio::Error::Kind::failed, "the sound card stopped"}, 1});
    ASSERT_TRUE(run_until([&] { return failed(0); }, 1s));
    EXPECT_EQ(slot(0).failure_text, "this half's audio stopped arriving: the sound card stopped");
    EXPECT_EQ(slot(0).failure_class, FailureClass::failed);
}

TEST_F(PumpTest, DefaultOutputMoveReopensAFollowingHalf) {
    auto m = testing::two_device_machine();
    m.outputs.push_back(testing::speakers("spk-2", "Headphones"));
    install(m);
    open(false, true);
    run_for(500ms);
    backend->set_default(mivo::audio::Flow::render, "spk-2");
    ASSERT_TRUE(run_until([&] { return failed(1); }, 1500ms));
    EXPECT_EQ(slot(1).failure_text, "the default output changed; reopening on the new one");
    EXPECT_TRUE(slot(1).device_changed);
}

// The layer's news of the move ends the half at once, not at its next once-a-second look.
TEST_F(PumpTest, DefaultOutputMoveIsFollowedOnTheLayersNews) {
    auto m = testing::two_device_machine();
    m.outputs.push_back(testing::speakers("spk-2", "Headphones"));
    install(m);
    open(false, true);
    run_for(1100ms);  // just after a look
    backend->set_default(mivo::audio::Flow::render, "spk-2");
    EXPECT_TRUE(run_until([&] { return failed(1); }, 200ms));
}

TEST_F(PumpTest, ChosenOutputIsNotFollowed) {
    auto m = testing::two_device_machine();
    m.outputs.push_back(testing::speakers("spk-2", "Headphones"));
    install(m);
    open(false, true, "spk-1");
    run_for(300ms);
    backend->set_default(mivo::audio::Flow::render, "spk-2");
    run_for(3s);
    EXPECT_FALSE(failed(1));
}

TEST_F(PumpTest, LoopbackWithoutSilentPlaybackIsNotExpectedToDeliver) {
    auto m = testing::two_device_machine();
    m.outputs[0].signal = sim::Signal::silence();
    m.faults.push_back(sim::Fault{"hold_output", "spk-1", mivo::audio::Error{mivo::audio::Error::Kind::failed, "the output would not play"}, 0});
    install(m);
    ::testing::internal::CaptureStderr();
    open(false, true);
    run_for(6s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr(
                         "warning capture: no silent playback stream, the meeting's half idles with the speakers: the output would not play\n"));
    EXPECT_FALSE(failed(1));
}

TEST_F(PumpTest, LoopbackWithSilentPlaybackEndsAfterAPause) {
    auto m = testing::two_device_machine();
    m.outputs[0].signal = sim::Signal::silence();
    install(m);
    open(false, true);
    run_for(1s);  // the silent playback keeps packets of silence coming
    EXPECT_FALSE(failed(1));
    backend->set_mode("spk-1", sim::Mode::stalled);
    ASSERT_TRUE(run_until([&] { return failed(1); }, 5s));
    EXPECT_EQ(slot(1).failure_text, "this half delivered nothing for 4s without an error");
}

TEST_F(PumpTest, SixteenBitMicrophoneIsReadAsIntegers) {
    auto m = testing::two_device_machine();
    m.inputs[0].type = mivo::audio::SampleType::int16;
    m.inputs[0].bits = 16;
    m.inputs[0].channels = 1;
    m.inputs[0].signal = sim::Signal::tone(440.0, -6.0);
    install(m);
    open(true, true);
    // The log is written under the mixer lock, by the halves' mixing threads.
    ASSERT_TRUE(run_until([&] {
        auto g = mixer->lock();
        return log.frames.size() >= 60;
    }));
    float left = 0;
    {
        auto g = mixer->lock();
        for (const auto& f : log.frames)
            for (std::size_t i = 0; i < f.size(); i += 2) left = std::max(left, std::fabs(f[i]));
    }
    EXPECT_NEAR(left, 0.5f, 0.03f);  // −6 dBFS, not garbage from reading integers as floats
    EXPECT_FALSE(failed(0));
}

TEST_F(PumpTest, DriftingAndJitteryDevicesStayPlaced) {
    auto m = testing::two_device_machine();
    m.inputs[0].drift_ppm = 300.0;
    m.inputs[0].jitter = 7ms;
    m.outputs[0].drift_ppm = -200.0;
    install(m);
    open(true, true);
    run_for(5s);
    EXPECT_FALSE(failed(0));
    EXPECT_FALSE(failed(1));
    auto g = mixer->lock();
    EXPECT_EQ(g->clocks_refused, 0u);
    EXPECT_GE(log.frames.size(), 150u);  // about 4 s mixed (the mix stays up to 1 s behind)
}

TEST_F(PumpTest, BadTimeStampsFallBackWithoutEndingTheHalf) {
    install(testing::two_device_machine());
    backend->set_stamps("mic-1", sim::Stamps::none);
    backend->set_stamps("spk-1", sim::Stamps::none);
    open(true, true);
    run_for(3s);
    EXPECT_FALSE(failed(0));
    EXPECT_FALSE(failed(1));
    auto g = mixer->lock();
    EXPECT_GE(log.frames.size(), 50u);
}

TEST_F(PumpTest, ReopeningForTheWatchdog) {
    install(testing::two_device_machine());
    open(true, true);
    run_for(500ms);
    backend->remove_device("mic-1");
    ASSERT_TRUE(run_until([&] { return failed(0); }, 1s));
    backend->return_device("mic-1");
    std::optional<Capture> old = std::move(capture);
    capture.reset();
    RebuildRequest req;
    auto r = while_ticking([&] { return reopen_capture_with_deadline(backend, mixer, req, std::move(old), 250ms, 1.5); });
    ASSERT_TRUE(r.capture) << r.capture.error().text;
    EXPECT_EQ(r.device_event_age, 1.5);
    EXPECT_GE(r.closed_after, 250ms);
    EXPECT_TRUE(r.old_health.slots[0].has_failure());
    EXPECT_FALSE(r.old_health.slots[1].has_failure());
    EXPECT_FALSE(r.device_start_secs);
    EXPECT_FALSE(r.slowest_step);
    {
        auto g = mixer->lock();
        EXPECT_EQ(g->rebuilds_asked, 1u);
    }
    capture.emplace(std::move(*r.capture));
    EXPECT_EQ(capture->devices.mic.name, "Desk Mic");
    // With both switches off the reopening answers "nothing to record".
    req.microphone = req.system = false;
    auto none = reopen_capture_with_deadline(backend, mixer, req, std::nullopt, 0ms, std::nullopt);
    ASSERT_FALSE(none.capture);
    EXPECT_EQ(none.capture.error().text, "nothing to record: both channels are off");
    EXPECT_EQ(none.old_health, HalfHealth{});
}

}  // namespace
}  // namespace mivo::capture::audio
