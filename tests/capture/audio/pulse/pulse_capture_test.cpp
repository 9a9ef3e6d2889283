// The real backend: both halves record a private PulseAudio server for 10 s into an Ogg/Opus file
// that an independent decoder reads back with each tone on its own channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>

#include "capture/mix/recording_open.hpp"
#include "capture/mix/shared_mixer.hpp"
#include "capture/session/session_levels.hpp"
#include "capture/audio/capture_halves.hpp"
#include "capture/audio/devices.hpp"
#include "capture/audio/level_meter.hpp"
#include "capture/audio/meeting_apps.hpp"
#include "platform/audio/linux/pulse_backend.hpp"
#include "tests/capture/audio/pulse/pulse_fixture.hpp"
#include "tests/support/ffmpeg_decode.hpp"

namespace mivo::capture::audio {
namespace {

using namespace std::chrono_literals;

class PulseCapture : public testing::PulseServer {
protected:
    void SetUp() override {
        PulseServer::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto be = mivo::audio::linux_audio::connect_pulse();
        ASSERT_TRUE(be) << be.error();
        backend = *be;
    }
    void TearDown() override {
        backend.reset();
        PulseServer::TearDown();
    }
    std::shared_ptr<mivo::audio::Backend> backend;
};

std::vector<float> decode(const std::filesystem::path& ogg, const std::filesystem::path& raw) {
    return test_support::ffmpeg_stereo(ogg, raw);
}

TEST_F(PulseCapture, TenSecondsOfBothHalvesLandOnTheirChannels) {
    const auto mic_tone = tone(440.0, 20.0);
    const auto meeting_tone = tone(1000.0, 20.0);

    // The machine as the pages see it.
    auto lists = list_devices_body(backend);
    ASSERT_TRUE(lists) << lists.error();
    std::vector<std::string> inputs, outputs;
    for (const auto& d : lists->inputs) inputs.push_back(d.uid);
    for (const auto& d : lists->outputs) outputs.push_back(d.uid);
    EXPECT_THAT(inputs, ::testing::ElementsAre("mic"));  // monitors are no microphones
    EXPECT_THAT(outputs, ::testing::UnorderedElementsAre("meeting", "voice"));
    EXPECT_EQ(lists->default_input, "mic");
    EXPECT_EQ(lists->default_output, "meeting");

    const auto file = dir / "meeting.ogg";
    auto opened = mix::open_recording_writer(file);
    ASSERT_TRUE(opened) << opened.error();
    (*opened)->tracks[0].levels = make_session_levels();
    (*opened)->tracks[1].levels = make_session_levels();
    mix::SharedMixer mixer = mix::share_mixer(std::move(*opened));

    play("voice", mic_tone);
    play("meeting", meeting_tone);
    // The null sinks of the test server hand their monitors audio in blocks of up to two seconds:
    // let the tones reach the monitors before the halves open.
    std::this_thread::sleep_for(2500ms);

    const auto opened_at = std::chrono::steady_clock::now();
    auto capture = open_capture(backend, mixer, std::string("system"), true, true, std::string("mic"), std::nullopt);
    ASSERT_TRUE(capture) << capture.error().text;
    EXPECT_TRUE(capture->mic_live);
    EXPECT_TRUE(capture->system_live);
    EXPECT_EQ(capture->devices.mic.uid, "mic");
    EXPECT_FALSE(capture->devices.mic.fell_back);
    EXPECT_EQ(capture->devices.output.uid, "meeting");

    // While it records: paplay's sessions, and a meter on the microphone.
    std::this_thread::sleep_for(1s);
    auto sources = list_sources_body(*backend);
    ASSERT_TRUE(sources);
    bool paplay_active = false;
    // paplay is pacat under another name.
    for (const auto& s : *sources)
        paplay_active = paplay_active || ((s.name == "paplay" || s.name == "pacat") && s.active && !s.meeting_app);
    EXPECT_TRUE(paplay_active) << records::write_sources(*sources);
    EXPECT_EQ(meter_refusal(*backend, "mic"), std::nullopt);
    {
        auto meter = open_level_meters(backend, "mic");
        ASSERT_TRUE(meter) << meter.error().text;
        float peak = 0.0f;
        for (int i = 0; i < 40 && peak < 0.1f; ++i) {
            std::this_thread::sleep_for(100ms);
            peak = std::max(peak, meter->take_peak());
        }
        EXPECT_GT(peak, 0.1f);
    }

    // Ten seconds of recording, plus the two seconds the test server holds back.
    std::this_thread::sleep_until(opened_at + 12s);
    {
        auto g = mixer->lock();
        mix::note_written_max(*g);
    }
    stop_capture_halves(*capture);
    const HalfHealth health = capture_health(*capture);
    EXPECT_FALSE(health.slots[0].has_failure()) << *health.slots[0].failure_text;
    EXPECT_FALSE(health.slots[1].has_failure()) << *health.slots[1].failure_text;
    Result<mix::RunFigures> figures = [&] {
        auto g = mixer->lock();
        EXPECT_EQ(g->source_words, "output");
        EXPECT_EQ(g->mic_rate, 44100u);
        // The server hands the streams their audio in blocks; each frame's time still follows its
        // position, so neither half's clock gave up on the positions or the time stamps.
        EXPECT_EQ(g->positions_counted, 0u);
        EXPECT_EQ(g->clocks_refused, 0u);
        return mix::finish_recording(*g);
    }();
    ASSERT_TRUE(figures) << figures.error();
    EXPECT_GT(figures->file_duration_sec, 8.0);

    if (!testing::have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg to decode with";
    const auto pcm = decode(file, dir / "decoded.raw");
    ASSERT_GT(pcm.size(), 2u * 48000u * 8u);
    // Leave out the first and last second (start-up and the padded end).
    const std::vector<float> mid(pcm.begin() + 2 * 48000, pcm.end() - 2 * 48000);
    const double l440 = testing::tone_power(mid, 0, 440), l1000 = testing::tone_power(mid, 0, 1000);
    const double r440 = testing::tone_power(mid, 1, 440), r1000 = testing::tone_power(mid, 1, 1000);
    EXPECT_GT(l440, 100 * l1000) << "left " << l440 << " / " << l1000;
    EXPECT_GT(r1000, 100 * r440) << "right " << r1000 << " / " << r440;
    EXPECT_GT(l440, 1e-3);
    EXPECT_GT(r1000, 1e-3);
}

TEST_F(PulseCapture, RemovedMicrophoneEndsItsHalfAndProcessLoopbackIsUnsupported) {
    auto opened = mix::open_recording_writer(dir / "removed.ogg");
    ASSERT_TRUE(opened);
    mix::SharedMixer mixer = mix::share_mixer(std::move(*opened));
    // A chosen program cannot be captured on its own here.
    auto per_process = open_capture(backend, mixer, std::string("1234"), false, true, std::nullopt, std::nullopt);
    ASSERT_FALSE(per_process);
    EXPECT_EQ(per_process.error().text,
              "per-process audio needs Windows 10 build 20348 or newer: PulseAudio offers no per-process loopback");

    play("voice", tone(440.0, 20.0));
    std::this_thread::sleep_for(2500ms);
    auto capture = open_capture(backend, mixer, std::nullopt, true, false, std::string("mic"), std::nullopt);
    ASSERT_TRUE(capture) << capture.error().text;
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(testing::run("pactl unload-module module-remap-source"), 0);
    HalfHealth h;
    for (int i = 0; i < 100 && !h.slots[0].has_failure(); ++i) {
        std::this_thread::sleep_for(100ms);
        h = capture_health(*capture);
    }
    ASSERT_TRUE(h.slots[0].has_failure());
    EXPECT_TRUE(h.slots[0].after_open);
    EXPECT_EQ(*h.slots[0].failure_text, "this half's audio stopped arriving: the device was unplugged or reconfigured");
    stop_capture_halves(*capture);
    auto g = mixer->lock();
    EXPECT_TRUE(mix::finish_recording(*g));
}

// The server tells the watcher of a device that comes and goes, and of a stream that starts playing;
// nothing while nothing changes.
TEST_F(PulseCapture, TheWatcherHearsOfDevicesAndStreamsAndOfNothingElse) {
    std::atomic<int> told{0};
    ASSERT_TRUE(backend->watch_changes([&] { ++told; }));
    auto told_within = [&](int above) {
        for (int i = 0; i < 50 && told.load() <= above; ++i) std::this_thread::sleep_for(100ms);
        return told.load() > above;
    };
    std::this_thread::sleep_for(500ms);
    const int quiet = told.load();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(told.load(), quiet);
    ASSERT_EQ(testing::run("pactl load-module module-null-sink sink_name=headset >/dev/null"), 0);
    EXPECT_TRUE(told_within(quiet));
    int now = told.load();
    play("meeting", tone(440.0, 1.0));
    EXPECT_TRUE(told_within(now));
    std::this_thread::sleep_for(1500ms);  // the tone ends
    now = told.load();
    ASSERT_EQ(testing::run("pactl unload-module module-null-sink >/dev/null"), 0);
    EXPECT_TRUE(told_within(now));
}

}  // namespace
}  // namespace mivo::capture::audio
