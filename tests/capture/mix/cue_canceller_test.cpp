#include "capture/mix/cue_canceller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "capture/mix/cue_board.hpp"
#include "capture/mix/cue_taker.hpp"
#include "capture/mix/mixer.hpp"
#include "platform/sound/cue_player.hpp"
#include "tests/capture/mix/fake_sink.hpp"

namespace mivo::mix {
namespace {

constexpr double kPi = std::numbers::pi;

// A cue shaped as the dictation's: a pitch glide, then a tone decaying to nothing. Given as a
// function of time, so that the "server's" copy at 48 kHz (any delay) and the cue's own samples
// at 44.1 kHz are two samplings of one sound, neither made by the code under test.
struct Shape {
    double from_hz, to_hz, glide_s, decay_s, length_s;
    double at(double t) const {
        if (t < 0 || t >= length_s) return 0.0;
        const double k = (to_hz - from_hz) / glide_s;
        const double phase = t < glide_s ? from_hz * t + 0.5 * k * t * t
                                         : from_hz * glide_s + 0.5 * k * glide_s * glide_s + to_hz * (t - glide_s);
        const double attack = std::min(1.0, t / 0.004);
        const double tail = t < glide_s ? 1.0 : std::exp(-(t - glide_s) / decay_s);
        const double fade = std::clamp((length_s - t) / (length_s - glide_s), 0.0, 1.0);
        return 0.15 * attack * tail * fade * std::sin(2 * kPi * phase);
    }
};
constexpr Shape kStart{380, 700, 0.050, 0.035, 0.180};
constexpr Shape kEnd{580, 320, 0.060, 0.040, 0.219};

// The cue as its WAV holds it: 16-bit samples at 44.1 kHz.
std::shared_ptr<const CueSamples> cue_of(const Shape& s) {
    auto c = std::make_shared<CueSamples>();
    c->rate = 44'100;
    const auto n = static_cast<std::size_t>(s.length_s * c->rate);
    for (std::size_t i = 0; i < n; ++i)
        c->samples.push_back(static_cast<float>(std::lround(s.at(double(i) / c->rate) * 32768.0) / 32768.0));
    return c;
}

// A meeting's sound: noise shaped into syllables of a few hundred hertz, about -40 dBFS.
std::vector<float> meeting(std::size_t n, std::uint32_t seed, float level = 0.01f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> out(n);
    float lp = 0, lp2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        lp += 0.08f * (noise(rng) - lp);
        lp2 += 0.08f * (lp - lp2);
        const double syllable = 0.6 + 0.4 * std::sin(2 * kPi * 4.0 * double(i) / 48'000);
        out[i] = static_cast<float>(level * 4.0 * lp2 * syllable);
    }
    return out;
}

// What the half hears: the meeting's sound plus the cue played at `at` (seconds into the
// samples), scaled by `gain`, optionally cut off `cut_s` into it.
std::vector<float> with_cue(std::vector<float> heard, const Shape& s, double at, double gain, double cut_s = 1e9) {
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const double t = double(i) / 48'000 - at;
        if (t < cut_s) heard[i] += static_cast<float>(gain * s.at(t));
    }
    return heard;
}

double rms(const std::vector<float>& a, const std::vector<float>& b, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return std::sqrt(sum / double(to - from));
}
double db(double v) { return 20 * std::log10(std::max(v, 1e-12)); }

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(CueCanceller, ACueHeardAtAnyDelayAndGainIsTakenOutAndTheRestIsUntouched) {
    struct Case {
        const Shape* shape;
        double at, gain;
        float meeting_level;
    };
    const Case cases[] = {
        {&kStart, 0.1000, 1.0, 0.01f},     // full volume, whole-sample delay
        {&kStart, 0.23711, 0.5, 0.01f},    // a fractional delay
        {&kEnd, 0.31252, 0.2, 0.003f},     // the end cue, quieter than at full volume
        {&kEnd, 0.05123, 1.3, 0.0f},        // an output above full volume, nothing else playing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "at " << c.at << " gain " << c.gain);
        const auto cue = cue_of(*c.shape);
        const std::vector<float> sound = meeting(48'000, 7, c.meeting_level);
        std::vector<float> heard = with_cue(sound, *c.shape, c.at, c.gain);
        const std::vector<float> before = heard;
        const CueFit fit = find_cue(heard, *cue);
        ASSERT_TRUE(fit.found);
        EXPECT_NEAR(fit.gain, c.gain, 0.01 * c.gain);
        EXPECT_NEAR(fit.offset, c.at * 48'000, 0.3);  // the meeting's sound pulls it a little
        subtract_cue(heard, *cue, fit);
        const auto from = static_cast<std::size_t>(c.at * 48'000), to = from + static_cast<std::size_t>(c.shape->length_s * 48'000);
        const double cue_level = rms(before, sound, from, to), left = rms(heard, sound, from, to);
        EXPECT_LT(db(left), db(cue_level) - 35) << "the cue at " << db(cue_level) << " dBFS left " << db(left) << " dBFS";
        // Outside the cue's span (and its kernel's reach) nothing moved.
        for (std::size_t i = 0; i + 50 < from; ++i) ASSERT_EQ(heard[i], before[i]) << i;
        for (std::size_t i = to + 50; i < heard.size(); ++i) ASSERT_EQ(heard[i], before[i]) << i;
    }
}

TEST(CueCanceller, WithoutThePlayedCueTheSamplesStayBitForBit) {
    const auto start = cue_of(kStart);
    const Shape steady{700, 700, 0.05, 1e9, 1.0};  // a held 700 Hz tone, the start cue's own pitch
    struct Case {
        const char* what;
        std::vector<float> heard;
    };
    const Case cases[] = {
        {"speech-like sound", meeting(48'000, 3, 0.05f)},
        {"digital silence", std::vector<float>(48'000, 0.0f)},
        {"a steady tone at the cue's pitch", with_cue(meeting(48'000, 4), steady, 0.0, 0.5)},
        {"a held tone at a pitch of its glide", with_cue(meeting(48'000, 4), Shape{650, 650, 0.05, 1e9, 1.0}, 0.0, 0.6)},
        {"a 30 ms beep at the cue's pitch", with_cue(meeting(48'000, 8), Shape{700, 700, 0.03, 1e9, 0.03}, 0.2, 0.7)},
        {"the other cue", with_cue(meeting(48'000, 5), kEnd, 0.2, 1.0)},
        {"the cue far below loud speech", with_cue(meeting(48'000, 6, 0.2f), kStart, 0.2, 0.05)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> heard = c.heard;
        const CueFit fit = find_cue(heard, *start);
        EXPECT_FALSE(fit.found) << "gain " << fit.gain << " explained " << fit.explained;
        subtract_cue(heard, *start, fit);
        EXPECT_TRUE(same_bits(heard, c.heard));
    }
}

TEST(CueCanceller, ACueCutShortByTheNextIsTakenOutOnlyWhereItPlayed) {
    const auto cue = cue_of(kStart);
    const std::vector<float> sound = meeting(48'000, 9);
    const double at = 0.2, cut = 0.08;
    std::vector<float> heard = with_cue(sound, kStart, at, 0.8, cut);
    const std::vector<float> before = heard;
    const CueFit fit = find_cue(heard, *cue);
    ASSERT_TRUE(fit.found);
    subtract_cue(heard, *cue, fit);
    const auto from = static_cast<std::size_t>(at * 48'000), cut_at = from + static_cast<std::size_t>(cut * 48'000);
    EXPECT_LT(db(rms(heard, sound, from, cut_at)), db(rms(before, sound, from, cut_at)) - 25);
    // Past the cut the cue's unplayed rest is not subtracted: at most the 10 ms block it was cut in.
    EXPECT_LT(db(rms(heard, sound, cut_at + 480, cut_at + 9'600)), db(rms(before, sound, from, cut_at)) - 40);
}

// A stream mixed in by the server's rewind can reach the monitor without its first milliseconds:
// what is heard of the cue is taken out, and where its head is missing nothing is added.
TEST(CueCanceller, ACueWithoutItsFirstMillisecondsIsTakenOutWhereItIsHeard) {
    const auto cue = cue_of(kStart);
    const std::vector<float> sound = meeting(48'000, 13);
    const double at = 0.2, missing = 0.008;
    std::vector<float> heard = sound;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const double t = double(i) / 48'000 - at;
        if (t >= missing) heard[i] += static_cast<float>(kStart.at(t));
    }
    const std::vector<float> before = heard;
    const CueFit fit = find_cue(heard, *cue);
    ASSERT_TRUE(fit.found);
    EXPECT_NEAR(fit.gain, 1.0, 0.02);
    subtract_cue(heard, *cue, fit);
    const auto from = static_cast<std::size_t>(at * 48'000), to = from + static_cast<std::size_t>(kStart.length_s * 48'000);
    EXPECT_LT(db(rms(heard, sound, from, to)), db(rms(before, sound, from, to)) - 30);
}

// The cue's stream ran dry 70 ms in and resumed 30 ms later: both pieces are taken out.
TEST(CueCanceller, ACueHeardInTwoPiecesIsTakenOutPieceByPiece) {
    const auto cue = cue_of(kStart);
    const std::vector<float> sound = meeting(48'000, 12);
    const double at = 0.15, stop = 0.07, gap = 0.03;
    std::vector<float> heard = sound;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const double t = double(i) / 48'000 - at;
        if (t < stop) heard[i] += static_cast<float>(0.9 * kStart.at(t));
        else if (t >= stop + gap) heard[i] += static_cast<float>(0.9 * kStart.at(t - gap));
    }
    const std::vector<float> before = heard;
    ASSERT_TRUE(take_out_pieces(heard, cue));
    const auto from = static_cast<std::size_t>(at * 48'000), to = from + static_cast<std::size_t>((kStart.length_s + gap) * 48'000);
    EXPECT_LT(db(rms(heard, sound, from, to)), db(rms(before, sound, from, to)) - 20);
}

// A mixer whose meeting's half carries the cue: what reaches the file's right channel is the
// meeting's sound alone, and a cue told whose window was already mixed changes nothing.
TEST(CueCanceller, TheMixerWritesTheMeetingsHalfWithoutTheCueItWasTold) {
    testing::SinkLog log;
    auto mixer = create_mixer("x.ogg", std::make_unique<testing::FakeSink>(log, "x.ogg"));
    Mixer& m = *mixer;
    auto board = std::make_shared<CueBoard>();
    m.cues = std::make_shared<CueTaker>(board);
    const double base = 500.0, secs = 4.0;
    const std::vector<float> sound = meeting(static_cast<std::size_t>(secs * 48'000), 11);
    const double cue_at = 1.5, heard_later = 0.0237;  // the server's delay
    const std::vector<float> heard = with_cue(sound, kStart, cue_at + heard_later, 1.0);
    const std::vector<float> mic(480, 0.0f);
    for (std::size_t i = 0; i * 480 < heard.size(); ++i) {
        const double x = base + double(i) * 0.01;
        if (i == 140) board->played(cue_of(kStart), base + cue_at);  // told before it is heard
        push_half_audio(m, capture::Half::mic, x, mic);
        push_half_audio(m, capture::Half::system, x, std::span<const float>(heard).subspan(i * 480, 480));
    }
    note_written_max(m);
    ASSERT_TRUE(finish_recording(m));
    std::vector<float> right;
    for (const auto& f : log.frames)
        for (std::size_t i = 1; i < f.size(); i += 2) right.push_back(f[i]);
    ASSERT_GE(right.size(), heard.size());
    right.resize(heard.size());
    const auto from = static_cast<std::size_t>((cue_at + heard_later) * 48'000), to = from + 8'640;
    EXPECT_LT(db(rms(right, sound, from, to)), db(rms(heard, sound, from, to)) - 40);
    EXPECT_EQ(m.cues->canceller().taken_out(), 1u);

    // Told of a cue long after its time: that part is mixed, and nothing changes.
    board->played(cue_of(kStart), base + 0.5);
    take_cues_out(m);
    EXPECT_EQ(m.cues->canceller().pending(), 0u);
    EXPECT_EQ(m.cues->canceller().not_found(), 1u);
}

TEST(CueCanceller, TheCueOfAWavIsTheMeanOfItsChannels) {
    const std::int16_t frames[] = {1000, 3000, -32768, 0};
    std::vector<std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frames),
                                    reinterpret_cast<const std::uint8_t*>(frames) + sizeof frames);
    const auto cue = cue_samples_of_wav(sound::pcm16_wav(2, 44'100, bytes));
    ASSERT_TRUE(cue);
    EXPECT_EQ(cue->rate, 44'100u);
    ASSERT_EQ(cue->samples.size(), 2u);
    EXPECT_FLOAT_EQ(cue->samples[0], 2000.0f / 32768.0f);
    EXPECT_FLOAT_EQ(cue->samples[1], -0.5f);
    EXPECT_FALSE(cue_samples_of_wav(std::vector<std::uint8_t>(10, 0)));
}

}  // namespace
}  // namespace mivo::mix
