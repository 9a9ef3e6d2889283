// Opening, running and stopping both halves on the simulated machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/mix/shared_mixer.hpp"
#include "capture/audio/capture_halves.hpp"
#include "capture/audio/half_pump.hpp"
#include "tests/capture/mix/fake_sink.hpp"
#include "tests/capture/audio/sim_fixture.hpp"

namespace mivo::capture::audio {
namespace {

using namespace std::chrono_literals;
using testing::SimFixture;
namespace sim = mivo::audio::sim;

// Runs the capture of a microphone half (index 0) and a system-sound half (index 1) against a
// scripted machine and checks what they report. A test usually edits a machine description,
// installs it, opens a capture, moves simulated time on and then reads device choices, health
// slots, the mixer or backend call counts. The halves mix on threads of their own into one shared
// mixer whose fake sink writes to the log, so both are read under the mixer lock. A capture stored
// in the fixture is released before the simulation is torn down.
class HalvesTest : public SimFixture {
protected:
    void SetUp() override { mixer = mix::share_mixer(mix::testing::fake_mixer(log)); }
    // Releases the capture before the base fixture takes the simulated machine down. The release
    // runs while the clock is being ticked, because halves that wait on simulated time could not
    // finish on a clock that stands still. A test whose open failed, or that kept its capture in a
    // local variable, leaves the member empty and skips this step.
    void TearDown() override {
        if (capture) while_ticking([&] {
                release_capture(capture);
                return 0;
            });
        SimFixture::TearDown();
    }
    // Opens with both halves on and no chosen source or device unless told otherwise. On success
    // the capture moves into the fixture, which makes TearDown responsible for it; on failure the
    // error is handed back and the member stays as it was.
    std::expected<void, CaptureError> open(std::optional<std::string> source = std::nullopt, bool mic = true,
                                           bool sys = true, std::optional<std::string> mic_uid = std::nullopt,
                                           std::optional<std::string> out_uid = std::nullopt) {
        auto c = open_capture(backend, mixer, source, mic, sys, mic_uid, out_uid);
        if (!c) return std::unexpected(c.error());
        capture.emplace(std::move(*c));
        return {};
    }
    // Valid only once a capture has been stored; the optional is not checked here, so tests assert
    // that the open succeeded first.
    Capture& cap() { return *capture; }
    // Takes a fresh health reading on each call and returns a copy, so two calls in a row can see
    // different states while the halves run. The index must be 0 or 1, as it goes into the slot
    // array unchecked.
    HalfSlot slot(int half) { return capture_health(*capture).slots[static_cast<std::size_t>(half)]; }
    bool half_failed(int half) { return slot(half).has_failure(); }

    // Declared before the mixer and the capture so that it is destroyed after them: the fake mixer
    // writes into this log for as long as it lives.
    mix::testing::SinkLog log;
    mix::SharedMixer mixer;
    std::optional<Capture> capture;
};

TEST_F(HalvesTest, BothHalvesOpenAndAudioReachesTheMixerOnItsChannel) {
    install(testing::two_device_machine());
    auto c = open_capture(backend, mixer, "system", true, true, std::nullopt, std::nullopt);
    ASSERT_TRUE(c) << c.error().text;
    capture.emplace(std::move(*c));
    EXPECT_TRUE(cap().mic_live);
    EXPECT_TRUE(cap().system_live);
    EXPECT_EQ(cap().devices.mic.name, "Desk Mic");
    EXPECT_EQ(cap().devices.mic.uid, "mic-1");
    EXPECT_EQ(cap().devices.output.name, "Speakers");
    EXPECT_FALSE(cap().devices.mic.fell_back);
    // The log is written under the mixer lock, by the halves' mixing threads.
    ASSERT_TRUE(run_until([&] {
        auto g = mixer->lock();
        return log.frames.size() >= 100;
    }));
    EXPECT_FALSE(half_failed(0));
    EXPECT_FALSE(half_failed(1));
    {
        // The guard lives only in this block, so the mixing threads can go on as soon as the two
        // values are read.
        auto g = mixer->lock();
        EXPECT_EQ(g->source_words, "output");
        EXPECT_EQ(g->mic_rate, 48000u);
    }
    // Both channels carry sound: the microphone left, the meeting's sound right.
    float left = 0, right = 0;
    {
        auto g = mixer->lock();
        // Frames are interleaved, left at even indexes and right at odd ones. The peak is taken
        // over the whole log because a single frame may hold only a low part of the wave.
        for (const auto& f : log.frames)
            for (std::size_t i = 0; i + 1 < f.size(); i += 2) {
                left = std::max(left, std::fabs(f[i]));
                right = std::max(right, std::fabs(f[i + 1]));
            }
    }
    // -12 dBFS is 10^(-12/20), about 0.251 of full scale. Two equal channels summed reach about
    // 0.502, while their mean stays at 0.251. The upper bound of 0.3 on the right therefore fails
    // if that side is ever summed like the microphone.
    EXPECT_GT(left, 0.3f);   // a stereo tone at -12 dBFS summed: about 0.5
    EXPECT_GT(right, 0.2f);  // the mean of the channels: about 0.25
    EXPECT_LT(right, 0.3f);
    // The silent playback runs on the followed default output.
    EXPECT_EQ(backend->running_renders("spk-1"), 1);
    // Stopping waits for halves that are up, and they need simulated time to get to their end. The
    // callable returns a dummy 0 because it has no result of its own to pass on.
    while_ticking([&] {
        stop_capture_halves(cap());
        return 0;
    });
    EXPECT_TRUE(cap().halves.empty());
    EXPECT_EQ(backend->running_renders("spk-1"), 0);
}

// One chosen device exists and the other does not: "mic-2" is used as asked, while "gone-output"
// is replaced by the default "spk-1" and marked as fallen back instead of failing the open.
TEST_F(HalvesTest, ChosenDevicesAndFallBack) {
    auto m = testing::two_device_machine();
    m.inputs.push_back(testing::mic("mic-2", "USB Mic"));
    install(m);
    auto c = open(std::nullopt, true, true, "mic-2", "gone-output");
    ASSERT_TRUE(c);
    EXPECT_EQ(cap().devices.mic.name, "USB Mic");
    EXPECT_FALSE(cap().devices.mic.fell_back);
    EXPECT_EQ(cap().devices.output.name, "Speakers");
    EXPECT_EQ(cap().devices.output.uid, "spk-1");
    EXPECT_TRUE(cap().devices.output.fell_back);
}

TEST_F(HalvesTest, NothingToRecordStartsNoThread) {
    install(testing::two_device_machine());
    auto c = open_capture(backend, mixer, std::nullopt, false, false, std::nullopt, std::nullopt);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, ErrorKind::nothing);
    EXPECT_EQ(c.error().text, "nothing to record: both channels are off");
    // Not even the first question to the sound system was asked, so the refusal comes from the
    // arguments alone.
    EXPECT_EQ(backend->calls("reachable"), 0u);
}

// One row of the failure table: the script spoils a healthy two-device machine, the two flags say
// which halves are asked for, and the error must match in both its kind and its full displayed
// text.
struct OpenFailureCase {
    const char* name;
    std::function<void(sim::Machine&)> script;
    bool mic, sys;
    ErrorKind kind;
    std::string shown;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }

class OpenFailures : public HalvesTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailures, AnswerWithTheRightHalfsError) {
    const auto& c = GetParam();
    auto m = testing::two_device_machine();
    // The script has to run before the install, so that the faults are in place when the halves
    // open.
    c.script(m);
    install(m);
    auto r = open_capture(backend, mixer, std::nullopt, c.mic, c.sys, std::nullopt, std::nullopt);
    // Must be an ASSERT: reading the error of a result that holds a value is undefined behaviour.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(capture_error_text(r.error()), c.shown);
}

// The error kind decides the outcome in the table: a denied microphone becomes a refusal whose
// text replaces this one, while a failed device keeps its own words in a plain error.
const mivo::audio::Error kDenied{mivo::audio::Error::Kind::denied, "the system would not let Mivo use it"};
const mivo::audio::Error kBusy{mivo::audio::Error::Kind::failed, "device in use"};

// The rows pin down some less obvious rules. A failed open whose text speaks of "ACCESS" counts as
// a refusal although its kind is not denied. A busy device gets the prefix "could not open the
// microphone" when opening fails, but none when starting fails. Formats are turned down at both
// ends, at 0 and at huge channel counts or rates. The row names become test name suffixes, so they
// must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenFailures,
    ::testing::Values(
        OpenFailureCase{"no_microphone", [](sim::Machine& m) { m.inputs.clear(); }, true, false, ErrorKind::refused,
                        "permission denied: windows-no-mic \u2014 Mivo finds no microphone on this computer."},
        OpenFailureCase{"privacy_switch",
                        [](sim::Machine& m) { m.consent[2] = "Deny"; }, true, false, ErrorKind::refused,
                        "permission denied: windows-mic \u2014 Mivo has no microphone access: Settings \u2192 Privacy "
                        "& security \u2192 Microphone."},
        OpenFailureCase{"access_in_error_text",
                        [](sim::Machine& m) { m.faults.push_back({"open_capture", "mic-1", {mivo::audio::Error::Kind::failed, "ACCESS blocked"}, 0}); },
                        true, false, ErrorKind::refused,
                        "permission denied: windows-mic \u2014 Mivo has no microphone access: Settings \u2192 Privacy "
                        "& security \u2192 Microphone."},
        OpenFailureCase{"other_open_failure",
                        [](sim::Machine& m) { m.faults.push_back({"open_capture", "mic-1", kBusy, 0}); }, true, false,
                        ErrorKind::plain, "could not open the microphone: device in use"},
        OpenFailureCase{"open_denied",
                        [](sim::Machine& m) { m.faults.push_back({"open_capture", "mic-1", kDenied, 0}); }, true, false,
                        ErrorKind::refused,
                        "permission denied: windows-mic \u2014 Mivo has no microphone access: Settings \u2192 Privacy "
                        "& security \u2192 Microphone."},
        OpenFailureCase{"format_denied",
                        [](sim::Machine& m) { m.faults.push_back({"capture_format", "mic-1", kDenied, 0}); }, true, false,
                        ErrorKind::refused,
                        "permission denied: windows-mic \u2014 Mivo has no microphone access: Settings \u2192 Privacy "
                        "& security \u2192 Microphone."},
        OpenFailureCase{"mic_start_fails",
                        [](sim::Machine& m) { m.faults.push_back({"start", "mic-1", kBusy, 0}); }, true, false,
                        ErrorKind::plain, "device in use"},
        OpenFailureCase{"zero_channels",
                        [](sim::Machine& m) { m.inputs[0].channels = 0; }, true, false, ErrorKind::plain,
                        "the microphone reports 0 channels at 48000 Hz, which cannot be recorded"},
        OpenFailureCase{"zero_rate",
                        [](sim::Machine& m) { m.inputs[0].rate = 0; }, true, false, ErrorKind::plain,
                        "the microphone reports 2 channels at 0 Hz, which cannot be recorded"},
        OpenFailureCase{"absurd_rate",
                        [](sim::Machine& m) { m.inputs[0].rate = 4294967295u; }, true, false, ErrorKind::plain,
                        "the microphone reports 2 channels at 4294967295 Hz, which cannot be recorded"},
        OpenFailureCase{"absurd_channels",
                        [](sim::Machine& m) { m.inputs[0].channels = 65535; }, true, false, ErrorKind::plain,
                        "the microphone reports 65535 channels at 48000 Hz, which cannot be recorded"},
        OpenFailureCase{"absurd_output_rate",
                        [](sim::Machine& m) { m.outputs[0].rate = 4294967295u; }, false, true, ErrorKind::plain,
                        "the output device reports 2 channels at 4294967295 Hz, which cannot be recorded"},
        OpenFailureCase{"no_output",
                        [](sim::Machine& m) { m.outputs.clear(); }, false, true, ErrorKind::plain,
                        "no sound output on this machine: the machine has no default output"},
        OpenFailureCase{"loopback_initialize",
                        [](sim::Machine& m) { m.faults.push_back({"open_capture", "spk-1", kBusy, 0}); }, false, true,
                        ErrorKind::plain, "could not open system audio: device in use"},
        OpenFailureCase{"both_fail_mic_first",
                        [](sim::Machine& m) {
                            // With both lists empty both halves fail, and the expected text is the
                            // microphone's, so its error goes before that of the output.
                            m.inputs.clear();
                            m.outputs.clear();
                        },
                        true, true, ErrorKind::refused,
                        "permission denied: windows-no-mic \u2014 Mivo finds no microphone on this computer."},
        OpenFailureCase{"unreachable",
                        [](sim::Machine& m) {
                            // This failure belongs to neither half, so the text appears without a
                            // prefix naming a device and the kind is plain, although the
                            // microphone was asked for too.
                            m.faults.push_back({"reachable", "", {mivo::audio::Error::Kind::unreachable, "the sound system does not answer"}, 0});
                        },
                        true, true, ErrorKind::plain, "the sound system does not answer"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same missing microphone that fails a microphone-only open is tolerated here, because the
// other half came up. The error text is then kept in two places, the device choice and the slot,
// and after_open stays false since the half never ran.
TEST_F(HalvesTest, FailedHalfLandsInTheDeviceChoiceAndItsSlot) {
    auto m = testing::two_device_machine();
    m.inputs.clear();
    install(m);
    auto c = open();
    ASSERT_TRUE(c);
    EXPECT_FALSE(cap().mic_live);
    EXPECT_TRUE(cap().system_live);
    EXPECT_EQ(cap().devices.mic.missing, records::MicFailure::NoDevice);
    EXPECT_EQ(cap().devices.mic.error, "permission denied: windows-no-mic \u2014 Mivo finds no microphone on this computer.");
    const HalfSlot s = slot(0);
    EXPECT_EQ(s.failure_text, cap().devices.mic.error);
    EXPECT_FALSE(s.after_open);
    EXPECT_EQ(s.failure_class, FailureClass::no_device);
}

TEST_F(HalvesTest, AHalfThatThrowsSaysWhatFailedAndKeepsTheExceptionsTextOutOfItsSlot) {
    install(testing::two_device_machine());
    // Set before the open, as the mixing threads may reach the encoder as soon as the halves run.
    log.throw_encode = "planted exception text 7f3a";
    ASSERT_TRUE(open());
    ASSERT_TRUE(run_until([&] { return half_failed(0) || half_failed(1); }));
    // Either half may hit the planted exception first, so the expected wording follows whichever
    // slot failed; if both did, the microphone's is checked.
    const int half = half_failed(0) ? 0 : 1;
    EXPECT_EQ(slot(half).failure_text, std::string(half == 0 ? "the recording of the microphone" : "the recording of the meeting's sound") +
                                           " failed inside Mivo; the details are in Mivo's log");
    // Both slots are searched, and a half that has not failed has no text, hence the empty
    // default.
    for (int h : {0, 1}) EXPECT_THAT(slot(h).failure_text.value_or(""), ::testing::Not(::testing::HasSubstr("7f3a")));
}

// A chosen process has no fallback: the one refused attempt ends the open, unlike the
// every-program capture below, which turns to the default output.
TEST_F(HalvesTest, ChosenProcessThatWindowsRefuses) {
    install(testing::two_device_machine());
    auto c = open("1234", false, true);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, ErrorKind::unsupported);
    EXPECT_THAT(c.error().text, ::testing::StartsWith("per-process audio needs Windows 10 build 20348 or newer: "));
    EXPECT_EQ(backend->calls("process_loopback"), 1u);
}

TEST_F(HalvesTest, ChosenProcessCapturedPerProcess) {
    auto m = testing::two_device_machine();
    // Giving the machine a process loopback lets the per-process capture open; the machine without
    // one refuses it in the test above.
    m.process_loopback = sim::ProcessLoopback{std::nullopt, false, sim::Signal::silence()};
    install(m);
    auto c = open("+1234", false, true);
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(cap().devices.output.name, "");
    EXPECT_EQ(cap().devices.output.uid, "");
    {
        auto g = mixer->lock();
        EXPECT_EQ(g->source_words, "app");
    }
    // A program that plays nothing delivers no packets and is never ended for it.
    run_for(6s);
    EXPECT_FALSE(half_failed(1));
    // After its first all-zero packet, a 4 s pause of packets ends it.
    sim::Signal zeros;
    zeros.kind = sim::Signal::Kind::wav;
    // 960 samples over 2 channels are 480 frames, or 10 ms at 48 kHz. Unlike silence(), which
    // delivers no packets, this signal delivers packets whose samples are all zero.
    zeros.wav.assign(960, 0.0f);
    zeros.wav_rate = 48000;
    zeros.wav_channels = 2;
    backend->set_process_signal(zeros);
    run_for(200ms);
    backend->set_process_signal(sim::Signal::silence());
    // 3.5 s without packets is still below the 4 s limit. The further 2 s allowed next reach 5.5 s
    // in total, so the half has to fail in between.
    run_for(3500ms);
    EXPECT_FALSE(half_failed(1));
    ASSERT_TRUE(run_until([&] { return half_failed(1); }, 2s));
    EXPECT_EQ(slot(1).failure_text, "this half delivered nothing for 4s without an error");
    EXPECT_TRUE(slot(1).after_open);
}

TEST_F(HalvesTest, EveryProgramCaptureOnNewBuildsFallsBackToTheOutput) {
    auto m = testing::two_device_machine();
    // Build 22631 is above 20348, so the every-program capture is tried; this machine then refuses
    // it, and the open goes on with the output.
    m.version_values["CurrentBuild"] = "22631";
    install(m);
    ::testing::internal::CaptureStderr();
    auto c = open(std::nullopt, false, true);
    // Fetched before the first ASSERT, since an early return would otherwise leave stderr
    // redirected for the tests that follow.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c);
    EXPECT_THAT(err, ::testing::HasSubstr("warning capture: every-program capture refused, listening to the default output instead: "
                                          "per-process audio needs Windows 10 build 20348 or newer: "));
    // Held to the end of the test body and released before TearDown, which needs the halves able
    // to finish.
    auto g = mixer->lock();
    EXPECT_EQ(g->source_words, "output");
    EXPECT_EQ(cap().devices.output.name, "Speakers");
}

TEST_F(HalvesTest, EveryProgramCaptureWhenAllowed) {
    auto m = testing::two_device_machine();
    m.version_values["CurrentBuild"] = "22631";
    m.process_loopback = sim::ProcessLoopback{std::nullopt, false, sim::Signal::tone(500.0)};
    install(m);
    auto c = open(std::nullopt, false, true);
    ASSERT_TRUE(c);
    {
        auto g = mixer->lock();
        EXPECT_EQ(g->source_words, "everyone");
    }
    EXPECT_EQ(cap().devices.output.name, "");
    // No output device is followed in this mode, so no silent playback is started on the speakers
    // either.
    EXPECT_EQ(backend->running_renders("spk-1"), 0);
}

TEST_F(HalvesTest, OldBuildGoesStraightToTheOutput) {
    auto m = testing::two_device_machine();
    // Build 19045 is below 20348, so the every-program capture is not even attempted: the call
    // count is 0 rather than one refused call.
    m.version_values["CurrentBuild"] = "19045";
    install(m);
    ASSERT_TRUE(open(std::nullopt, false, true));
    EXPECT_EQ(backend->calls("process_loopback"), 0u);
    auto g = mixer->lock();
    EXPECT_EQ(g->source_words, "output");
}

TEST_F(HalvesTest, SlowHalfCountsAsOpeningAfterTheDeadline) {
    auto m = testing::two_device_machine();
    m.delays["open_capture"] = 5s;
    install(m);
    ::testing::internal::CaptureStderr();
    // The open waits for the half on simulated time, so something must tick the clock meanwhile.
    // It returns before the 5 s delay is over, with the half counted as live but its device name
    // still empty.
    auto c = while_ticking([&] { return open_capture(backend, mixer, std::nullopt, true, false, std::nullopt, std::nullopt); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c);
    // Stored only now, so that TearDown releases the late half while the clock is ticking.
    capture.emplace(std::move(*c));
    EXPECT_TRUE(cap().mic_live);
    EXPECT_EQ(cap().devices.mic.name, "");
    EXPECT_THAT(err, ::testing::HasSubstr("warning capture: the microphone has not answered yet; counting it as opening\n"));
}

TEST_F(HalvesTest, StoppingDoesNotWaitForAHalfThatNeverCameUp) {
    auto m = testing::two_device_machine();
    m.delays["open_capture"] = 3600s;
    install(m);
    // Kept in a local variable on purpose: the test stops this capture itself, and TearDown finds
    // nothing to release.
    auto c = while_ticking([&] { return open_capture(backend, mixer, std::nullopt, true, false, std::nullopt, std::nullopt); });
    ASSERT_TRUE(c);
    ::testing::internal::CaptureStderr();
    stop_capture_halves(*c);  // the clock stands still: only a detached half lets this return
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr("warning capture: a capture half never came up; not waiting for it\n"));
    EXPECT_TRUE(c->halves.empty());
    stop_capture_halves(*c);  // a second call only raises the flag again
    // The half left behind ends on its own once its device answers.
    clock.advance(3601s);
    std::this_thread::sleep_for(50ms);
}

// The busy flag takes no object, so its state outlives a test. Raising succeeds only while it is
// down, taking reports whether it was up and lowers it, and the plain query leaves it alone. The
// sequence ends with the flag down, as a later test would expect to find it.
TEST(CaptureBusy, TakenOnce) {
    EXPECT_TRUE(raise_capture_busy());
    EXPECT_FALSE(raise_capture_busy());
    EXPECT_TRUE(capture_busy());
    EXPECT_TRUE(take_capture_busy());
    EXPECT_FALSE(take_capture_busy());
    EXPECT_FALSE(capture_busy());
}

}  // namespace
}  // namespace mivo::capture::audio
