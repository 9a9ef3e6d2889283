/*
 * Checks the three cue sounds as finished WAV images: header fields, loudness, pitch over time,
 * single samples and the choice of sound by cue number. Small readers take little-endian values
 * from the bytes, channel separates the samples of one channel, and pitch measures what channel
 * returns. The playing tests recognise a sound by the address of its bytes, not by comparing
 * contents. The parser test damages copies of the tick image one byte at a time, or cuts it short.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/sound/cue_player.hpp"
#include "platform/sound/sim/sim_cue_player.hpp"
#include "app/windows/cue_sounds.hpp"
#include "app/windows/windows_desktop.hpp"
#include "windows_fixture.hpp"

namespace mivo::app::windows {
namespace {

// The top byte is made unsigned before the shift, since a value of 128 or more shifted by 24 would
// not fit a signed int. Nothing checks the range: the caller must make sure that at + 3 lies
// inside the image.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); }
std::string tag(std::span<const std::uint8_t> b, std::size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

std::vector<std::int16_t> channel(std::span<const std::uint8_t> wav, int ch, int channels) {
    std::vector<std::int16_t> out;
    // Assumes a 44-byte header and interleaved 16-bit samples. For the right channel of a stereo
    // image it starts at byte 46 and steps by 4. The at + 1 test keeps a trailing odd byte from
    // being read as a sample.
    for (std::size_t at = 44 + 2 * ch; at + 1 < wav.size(); at += 2 * channels) out.push_back(std::int16_t(u16(wav, at)));
    return out;
}

// The pitch over [from, to) seconds: rising zero crossings, placed between samples, over the time
// from the first to the last.
double pitch(const std::vector<std::int16_t>& s, double from, double to) {
    // The end is cut to the sample count, so a window reaching past the sound is measured over
    // what there is.
    std::size_t a = std::size_t(from * 44100), b = std::min(s.size(), std::size_t(to * 44100));
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = a + 1; i < b; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            // Places the crossing on the straight line between the two samples: -100 at index 10
            // and 300 at index 11 give 10 + 100 / 400 = 10.25. The divisor cannot be zero, because
            // the first sample is negative and the second is not.
            double at = double(i - 1) + double(-s[i - 1]) / double(s[i] - s[i - 1]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    // One crossing marks no full period, so there is no pitch to compute and 0 stands for none
    // found.
    if (crossings < 2) return 0;
    // Crossings enclose one period fewer than their number. Three crossings spread over 126
    // samples are 2 periods in 126 / 44100 s, which is 700 Hz.
    return (crossings - 1) / ((last - first) / 44100.0);
}

TEST(CueSounds, HeadersAndSizes) {
    struct Row {
        const char* name;
        std::span<const std::uint8_t> wav;
        std::size_t file, data;
        std::uint16_t channels;
    } rows[] = {{"start", start_cue_wav(), 31852, 31808, 2}, {"end", end_cue_wav(), 38696, 38652, 2},
                {"tick", tick_wav(), 2248, 2204, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Must stop the test on a mismatch, because the readers below index into the image
        // unchecked. Each file size is its data size plus 44, such as 2248 = 2204 + 44.
        ASSERT_EQ(r.wav.size(), r.file);
        EXPECT_EQ(tag(r.wav, 0), "RIFF");
        EXPECT_EQ(u32(r.wav, 4), r.file - 8);
        EXPECT_EQ(tag(r.wav, 8), "WAVE");
        EXPECT_EQ(tag(r.wav, 12), "fmt ");
        EXPECT_EQ(u32(r.wav, 16), 16u);
        EXPECT_EQ(u16(r.wav, 20), 1);
        EXPECT_EQ(u16(r.wav, 22), r.channels);
        EXPECT_EQ(u32(r.wav, 24), 44100u);
        EXPECT_EQ(u32(r.wav, 28), 44100u * 2 * r.channels);
        EXPECT_EQ(u16(r.wav, 32), 2 * r.channels);
        EXPECT_EQ(u16(r.wav, 34), 16);
        EXPECT_EQ(tag(r.wav, 36), "data");
        EXPECT_EQ(u32(r.wav, 40), r.data);
        sound::WavFormat f;
        ASSERT_TRUE(sound::read_wav_format(r.wav, f));
        EXPECT_EQ(f.data.size(), r.data);
    }
}

TEST(CueSounds, TheTwoCuesHaveTheirCharacter) {
    for (auto wav : {start_cue_wav(), end_cue_wav()}) {
        auto l = channel(wav, 0, 2), r = channel(wav, 1, 2);
        int peak = 0;
        // The peak is taken over both channels together, so one of them may stay below it.
        for (std::size_t i = 0; i < l.size(); ++i) peak = std::max({peak, std::abs(int(l[i])), std::abs(int(r[i]))});
        EXPECT_EQ(peak, 4915);
        EXPECT_NE(l, r);
        EXPECT_LE(std::abs(int(l.back())), 2);  // decays to silence
        EXPECT_LE(std::abs(int(r.back())), 2);
    }
    auto a = channel(start_cue_wav(), 0, 2);
    // During a glide the result is an average over the window, so it lies above the starting 380
    // Hz and gets a wide tolerance; the steady part is held to 5 Hz.
    EXPECT_NEAR(pitch(a, 0.000, 0.012), 410, 40);  // glides up from about 380 Hz...
    EXPECT_NEAR(pitch(a, 0.038, 0.050), 650, 50);  // ...to about 700 Hz by 50 ms
    EXPECT_NEAR(pitch(a, 0.060, 0.150), 700, 5);   // then 700 Hz
    auto b = channel(end_cue_wav(), 0, 2);
    // Asserting ends the test at the first non-zero sample instead of reporting hundreds. The
    // pitch windows after it start at 20 ms because of this silence.
    for (std::size_t i = 0; i < std::size_t(0.020 * 44100); ++i) ASSERT_EQ(b[i], 0) << i;  // 20 ms of silence
    EXPECT_NEAR(pitch(b, 0.020, 0.032), 550, 30);  // glides down from about 580 Hz...
    EXPECT_NEAR(pitch(b, 0.048, 0.060), 355, 30);  // ...to about 320 Hz by 60 ms
    EXPECT_NEAR(pitch(b, 0.070, 0.150), 320, 5);
}

TEST(CueSounds, TickSamples) {
    auto tick = channel(tick_wav(), 0, 1);
    ASSERT_EQ(tick.size(), 1102u);
    // Computed independently with NumPy in 32-bit floats.
    struct Row {
        std::size_t n;
        int value;
    } rows[] = {{0, 0},       {1, 5468},    {2, 10257},   {3, 13820},   {4, 15758},  {5, 15861},  {6, 14135},
                {7, 10795},   {1000, 82},   {1001, 26},   {1002, -33},  {1003, -88}, {1006, -170}, {1096, -90},
                {1097, -107}, {1098, -112}, {1099, -104}, {1100, -84},  {1101, -54}};
    for (const auto& r : rows) EXPECT_NEAR(tick[r.n], r.value, 1) << r.n;
    int largest = 0;
    // The strict comparison keeps the first of equal maxima.
    for (std::size_t i = 0; i < tick.size(); ++i)
        if (tick[i] > tick[largest]) largest = int(i);
    EXPECT_EQ(largest, 5);
    // The envelope is down to about 0.7 %: the last samples stay within 110.
    for (std::size_t i = 1099; i < tick.size(); ++i) EXPECT_LE(std::abs(int(tick[i])), 110) << i;
    // Compares whole images, header included, so the synthesized tone must match byte for byte.
    EXPECT_EQ(synthesize_cue_tone(), std::vector<std::uint8_t>(tick_wav().begin(), tick_wav().end()));
}

TEST(CueSounds, PlayPicksTheSoundByNumber) {
    sound::SimCuePlayer player;
    // 0 is the start cue and 1 the end cue; other numbers, up to the largest a byte holds, fall
    // back to the tick.
    for (std::uint8_t cue : {0, 1, 2, 7, 255}) play_cue_sound(player, cue);
    auto played = player.played();
    ASSERT_EQ(played.size(), 5u);
    EXPECT_EQ(played[0].data(), start_cue_wav().data());
    EXPECT_EQ(played[1].data(), end_cue_wav().data());
    for (int i = 2; i < 5; ++i) EXPECT_EQ(played[i].data(), tick_wav().data());
}

TEST(CueSounds, TheAppPlaysThemOnItsDesksPlayer) {
    testing::DeskApp t;
    play_cue_sound(*t.app, 1);
    play_cue_sound(*t.app, 9);
    auto played = t.cues->played();
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[0].data(), end_cue_wav().data());
    EXPECT_EQ(played[1].data(), tick_wav().data());
}

TEST(WavFormat, RefusesWhatIsNotAPcmImage) {
    std::vector<std::uint8_t> good(tick_wav().begin(), tick_wav().end());
    sound::WavFormat f;
    EXPECT_TRUE(sound::read_wav_format(good, f));
    // Changes one byte in a fresh copy, so each refusal has a single cause and good stays intact
    // for the next case.
    auto broken = [&](std::size_t at, std::uint8_t v) {
        auto b = good;
        b[at] = v;
        return b;
    };
    EXPECT_FALSE(sound::read_wav_format(std::span(good).first(43), f));
    EXPECT_FALSE(sound::read_wav_format(broken(0, 'X'), f));
    EXPECT_FALSE(sound::read_wav_format(broken(20, 3), f));   // not PCM
    EXPECT_FALSE(sound::read_wav_format(broken(22, 0), f));   // no channels
    // Byte 43 is the highest byte of the data length, so setting it to 1 adds 16777216 to the real
    // 2204.
    EXPECT_FALSE(sound::read_wav_format(broken(43, 1), f));   // data longer than the image
}

}  // namespace
}  // namespace mivo::app::windows
