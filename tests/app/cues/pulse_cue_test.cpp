// The dictation's cues on a private PulseAudio server, played on the default output whose monitor
// is the meeting's half: the cues the program plays (told to the capture) are out of the file's
// right channel, and a cue played past the capture lies in it at its full level, as it would
// without the canceller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/cues_told.hpp"
#include "app/windows/cue_sounds.hpp"
#include "capture/audio/capture_halves.hpp"
#include "capture/mix/cue_taker.hpp"
#include "capture/mix/recording_open.hpp"
#include "capture/mix/shared_mixer.hpp"
#include "capture/session/session_levels.hpp"
#include "platform/audio/linux/pulse_backend.hpp"
#include "platform/sound/linux/pulse_cue_player.hpp"
#include "tests/capture/audio/pulse/pulse_fixture.hpp"
#include "tests/support/ffmpeg_decode.hpp"

namespace mivo::app {
namespace {

using namespace std::chrono_literals;

class PulseCues : public testing::PulseServer {
protected:
    void SetUp() override {
        PulseServer::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!testing::have_program("sox") || !testing::have_program("ffmpeg")) GTEST_SKIP() << "sox or ffmpeg is missing";
        auto be = ::mivo::audio::linux_audio::connect_pulse();
        ASSERT_TRUE(be) << be.error();
        backend = *be;
    }
    void TearDown() override {
        backend.reset();
        PulseServer::TearDown();
    }
    std::shared_ptr<::mivo::audio::Backend> backend;
};

std::vector<float> right_channel(const std::filesystem::path& ogg, const std::filesystem::path& raw) {
    const std::vector<float> pcm = test_support::ffmpeg_stereo(ogg, raw);
    std::vector<float> right;
    for (std::size_t i = 1; i < pcm.size(); i += 2) right.push_back(pcm[i]);
    return right;
}

// The loudest `secs` (dBFS, RMS) of the samples between two times.
double loudest(const std::vector<float>& s, double from, double to, double secs = 0.2) {
    const auto w = static_cast<std::size_t>(secs * 48'000);
    const auto a = static_cast<std::size_t>(std::max(0.0, from) * 48'000);
    const auto b = std::min(s.size(), static_cast<std::size_t>(to * 48'000));
    double best = 0;
    for (std::size_t i = a; i + w <= b; i += 480) {
        double sum = 0;
        for (std::size_t j = i; j < i + w; ++j) sum += double(s[j]) * s[j];
        best = std::max(best, sum / w);
    }
    return 10 * std::log10(std::max(best, 1e-14));
}

TEST_F(PulseCues, TheCuesPlayedWhileTheMeetingRecordsAreOutOfItsHalf) {
    // The meeting's own sound: quiet pink noise, playing throughout.
    const auto noise = dir / "noise.wav";
    ASSERT_EQ(testing::run("sox -n -r 48000 -c 2 -b 16 " + noise.string() + " synth 25 pinknoise vol 0.02"), 0);
    play("meeting", noise);
    std::this_thread::sleep_for(2500ms);  // the null sink hands its monitor audio late at first

    const auto file = dir / "cues.ogg";
    auto opened = mix::open_recording_writer(file);
    ASSERT_TRUE(opened) << opened.error();
    (*opened)->tracks[1].levels = capture::make_session_levels();
    auto board = std::make_shared<mix::CueBoard>();
    (*opened)->cues = std::make_shared<mix::CueTaker>(board);
    mix::SharedMixer mixer = mix::share_mixer(std::move(*opened));
    auto capture = capture::audio::open_capture(backend, mixer, std::string("system"), false, true, std::nullopt, std::nullopt);
    ASSERT_TRUE(capture) << capture.error().text;
    const double opened_at = std::chrono::duration<double>(system_clock().boot()).count();

    auto pulse = std::make_shared<sound::PulseCuePlayer>();
    CuesToldToCapture told(pulse, board, system_clock());
    auto at = [&](double secs) {
        const double now = std::chrono::duration<double>(system_clock().boot()).count() - opened_at;
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, secs - now)));
    };
    // A press and a release, each cue told; then a press whose cue the capture is not told of.
    at(3.0);
    told.play(windows::start_cue_wav());
    at(5.0);
    told.play(windows::end_cue_wav());
    at(7.0);
    pulse->play(windows::start_cue_wav());
    at(11.0);
    {
        auto g = mixer->lock();
        mix::note_written_max(*g);
    }
    capture::audio::stop_capture_halves(*capture);
    std::uint64_t taken = 0, missed = 0;
    double origin = 0;
    {
        auto g = mixer->lock();
        ASSERT_TRUE(mix::finish_recording(*g));
        taken = g->cues->canceller().taken_out();
        missed = g->cues->canceller().not_found();
        origin = g->clock_origin.value_or(opened_at);
    }
    const std::vector<float> right = right_channel(file, dir / "cues.raw");
    ASSERT_GT(right.size(), 8u * 48'000u);
    // Times in the file: the time line begins at the first packet's time.
    const double shift = opened_at - origin;
    const double press = loudest(right, shift + 2.95, shift + 3.7), release = loudest(right, shift + 4.95, shift + 5.7);
    const double untold = loudest(right, shift + 6.95, shift + 7.7), quiet = loudest(right, shift + 8.5, shift + 10.0);
    std::printf("right channel, loudest 200 ms: press %.1f dBFS, release %.1f dBFS, cue left in %.1f dBFS, "
                "the meeting's sound alone %.1f dBFS\n", press, release, untold, quiet);
    std::printf("right channel, the second from each cue: press %.1f dBFS, cue left in %.1f dBFS, alone %.1f dBFS\n",
                loudest(right, shift + 2.95, shift + 4.0, 1.0), loudest(right, shift + 6.95, shift + 8.0, 1.0),
                loudest(right, shift + 8.5, shift + 10.0, 1.0));
    EXPECT_EQ(taken, 2u);
    EXPECT_EQ(missed, 0u);
    EXPECT_GT(untold, quiet + 10) << "the cue the capture was not told of is in the file";
    EXPECT_LT(press, quiet + 3);
    EXPECT_LT(release, quiet + 3);
}

}  // namespace
}  // namespace mivo::app
