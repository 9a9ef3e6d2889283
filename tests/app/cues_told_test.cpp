#include "app/cues_told.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "app/windows/cue_sounds.hpp"
#include "capture/mix/cue_canceller.hpp"
#include "platform/sound/sim/sim_cue_player.hpp"

namespace mivo::app {
namespace {

// Each cue reaches the capture (its samples and the boot-time instant) and is played as asked.
TEST(CuesToldToCapture, EachCueIsToldWithItsInstantAndPlayed) {
    auto sim = std::make_shared<sound::SimCuePlayer>();
    auto board = std::make_shared<mix::CueBoard>();
    VirtualClock clock;
    CuesToldToCapture cues(sim, board, clock);
    const double boot = std::chrono::duration<double>(clock.boot()).count();
    cues.play(windows::start_cue_wav());
    clock.advance(std::chrono::milliseconds(250));
    cues.play(windows::tick_wav());
    ASSERT_EQ(sim->played().size(), 2u);
    EXPECT_EQ(sim->played()[0].data(), windows::start_cue_wav().data());
    const auto told = board->take();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_DOUBLE_EQ(told[0].at, boot);
    EXPECT_DOUBLE_EQ(told[1].at, boot + 0.25);
    EXPECT_EQ(told[0].cue->rate, 44'100u);
    EXPECT_EQ(told[0].cue->samples.size(), windows::kStartCueFrames);
    EXPECT_EQ(told[1].cue->samples.size(), windows::kTickSamples);
    EXPECT_TRUE(board->take().empty());
}

// The real cues, as the meeting's half hears them (the channels' mean at 48 kHz, scaled, under a
// meeting's sound), are found and taken out.
TEST(CuesToldToCapture, TheProgramsOwnCuesAreFoundInTheMeetingsHalf) {
    for (auto wav : {windows::start_cue_wav(), windows::end_cue_wav()}) {
        const auto cue = mix::cue_samples_of_wav(wav);
        ASSERT_TRUE(cue);
        std::vector<float> heard = mix::render_cue(*cue, 5'000.37, 0, 24'000);
        for (std::size_t i = 0; i < heard.size(); ++i)
            heard[i] = 0.7f * heard[i] + 0.002f * static_cast<float>(std::sin(0.011 * double(i)) * std::sin(0.37 * double(i)));
        const mix::CueFit fit = mix::find_cue(heard, *cue);
        ASSERT_TRUE(fit.found);
        EXPECT_NEAR(fit.gain, 0.7, 0.01);
        EXPECT_NEAR(fit.offset, 5'000.37, 0.3);
    }
}

}  // namespace
}  // namespace mivo::app
