// How a running half ends: silence rules, the all-zero test, device failures, default output moves;
// what it hands the mixer (downmix, sample formats, time stamps); the watchdog's reopening.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/mix/shared_mixer.hpp"
#include "capture/session/session_levels.hpp"
#include "capture/audio/capture_halves.hpp"
#include "capture/audio/half_pump.hpp"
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
        auto c = open_capture(mixer, std::nullopt, mic, sys, std::nullopt, out_uid);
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
    EXPECT_EQ(slot(0).failure_text, "the microphone sent only exact zeroes for 4s; the privacy switches read on");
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
}

TEST_F(PumpTest, AStopIsSeenBetweenPacketsNotOnlyWhenTheDeviceRunsDry) {
    install(testing::two_device_machine());
    open(true, false);
    run_for(200ms);
    std::uint64_t taken_before = 0;
    {
        auto held = mixer->lock();  // the half waits here with its next packet
        taken_before = backend->calls("take_packet");
        clock.advance(1s);          // a whole device buffer of packets is waiting behind it
        std::this_thread::sleep_for(20ms);
        for (auto& h : capture->halves) h.stop->store(true);
    }
    stop();
    // The half hands over the packet it held and ends, rather than draining the device first.
    EXPECT_LE(backend->calls("take_packet") - taken_before, 3u);
}

TEST_F(PumpTest, UnpluggedDeviceEndsTheHalfWithItsError) {
    install(testing::two_device_machine());
    open(true, true);
    run_for(300ms);
    backend->remove_device("mic-1");
    ASSERT_TRUE(run_until([&] { return failed(0); }, 1s));
    EXPECT_EQ(slot(0).failure_text,
              "this half's audio stopped arriving: The audio endpoint device has been unplugged, or reconfigured. "
              "(0x88890004)");
    EXPECT_FALSE(failed(1));  // the other half goes on
}

TEST_F(PumpTest, FailedWaitEndsTheHalf) {
    install(testing::two_device_machine());
    open(true, false);
    backend->add_fault(sim::Fault{"wait", "mic-1", mivo::audio::Error{0x80070006, "The handle is invalid."}, 1});
    ASSERT_TRUE(run_until([&] { return failed(0); }, 1s));
    EXPECT_EQ(slot(0).failure_text, "waiting on the audio event failed: The handle is invalid. (0x80070006)");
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
    m.faults.push_back(sim::Fault{"render_service", "spk-1", mivo::audio::Error{mivo::audio::codes::kFail, ""}, 0});
    install(m);
    ::testing::internal::CaptureStderr();
    open(false, true);
    run_for(6s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr(
                         "warning capture: no silent playback stream, the meeting's half idles with the speakers: 0x80004005\n"));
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
    ASSERT_TRUE(run_until([&] { return log.frames.size() >= 60; }));
    float left = 0;
    for (const auto& f : log.frames)
        for (std::size_t i = 0; i < f.size(); i += 2) left = std::max(left, std::fabs(f[i]));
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
    backend->set_stamps("mic-1", sim::Stamps::zero);
    backend->set_stamps("spk-1", sim::Stamps::error_flag);
    open(true, true);
    run_for(3s);
    EXPECT_FALSE(failed(0));
    EXPECT_FALSE(failed(1));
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
    auto r = while_ticking([&] { return reopen_capture_with_deadline(mixer, req, std::move(old), 250ms, 1.5); });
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
    EXPECT_EQ(capture->devices.mic, "Desk Mic");
    // With both switches off the reopening answers "nothing to record".
    req.microphone = req.system = false;
    auto none = reopen_capture_with_deadline(mixer, req, std::nullopt, 0ms, std::nullopt);
    ASSERT_FALSE(none.capture);
    EXPECT_EQ(none.capture.error().text, "nothing to record: both channels are off");
    EXPECT_EQ(none.old_health, HalfHealth{});
}

}  // namespace
}  // namespace mivo::capture::audio
