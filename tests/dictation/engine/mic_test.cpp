/*
 * Pushes integer and float samples through MicChunker and reads back what it hands on: 16 kHz mono
 * chunks on the feed channel, level events at the host and counts in the tally. The Chunks fixture
 * wires these three ends together, and its take() empties the channel after a feed or flush.
 * Separate tests cover the conversion of a single float and the list of input devices of a
 * simulated machine.
 */
#include "dictation/engine/mic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/audio/sim/sim_backend.hpp"

using namespace mivo;
using namespace mivo::dictation;
namespace sim = mivo::audio::sim;

namespace {

// Keeps the payloads of level events and drops other events; the remaining answers are just enough
// to satisfy the interface.
struct Levels final : DictationHost {
    std::vector<std::string> levels;
    void emit(std::string_view event, std::string payload) override {
        if (event == "dictate-level") levels.push_back(std::move(payload));
    }
    Result<std::filesystem::path> data_folder() override { return fail("none"); }
    bool capture_active() override { return false; }
    void play_cue(Cue) override {}
    Clock& clock() override { return system_clock(); }
    std::shared_ptr<audio::Backend> sound() override { return audio::no_backend(); }
    std::string trigger_key_name(std::uint64_t) override { return "ctrl"; }
};

// The fan-out holds a plain pointer to the host member, so an instance has to stay where it was
// built. Its keep sender is empty, which leaves the feed as the only way out for audio.
struct Chunks {
    Levels host;
    std::shared_ptr<ChunkTally> tally = std::make_shared<ChunkTally>();
    FeedReceiver feed_rx;
    std::shared_ptr<Guarded<ChunkFanOut>> fan;
    Chunks() {
        auto [tx, rx] = make_channel<FeedMessage>();
        feed_rx = std::move(rx);
        fan = std::make_shared<Guarded<ChunkFanOut>>(ChunkFanOut{KeepSender(), &host, tally, tx});
    }
    // Every sample handed on so far, chunk by chunk.
    std::vector<std::vector<std::int16_t>> take() {
        std::vector<std::vector<std::int16_t>> out;
        // Does not wait for more, so it sees just what was sent before the call; the tests feed
        // and read on one thread.
        while (auto m = feed_rx.try_recv()) {
            std::vector<std::int16_t> s(m->audio.size() / 2);
            for (std::size_t i = 0; i < s.size(); ++i)
                s[i] = static_cast<std::int16_t>(m->audio[2 * i] | (m->audio[2 * i + 1] << 8));
            out.push_back(std::move(s));
        }
        return out;
    }
};

std::vector<std::int16_t> flat(const std::vector<std::vector<std::int16_t>>& chunks) {
    std::vector<std::int16_t> out;
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

}  // namespace

TEST(DictationMic, SixteenKilohertzSamplesComeOutOneStepTowardZero) {
    Chunks c;
    MicChunker chunker(c.fan, 16000);
    // The results match division by 32768 followed by scaling with 32767 and truncation: 1000
    // becomes 999.97 and so 999, and -32768 becomes -32767. The extra 0 in front is there for each
    // new chunker.
    const std::int16_t in[] = {1000, -1000, -32768, 0, 32767};
    chunker.feed_i16(in, 1);
    chunker.flush();
    EXPECT_EQ(flat(c.take()), (std::vector<std::int16_t>{0, 999, -999, -32767, 0, 32766}));
}

TEST(DictationMic, FloatSamplesAreClampedScaledAndTruncated) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float in;
        std::int16_t out;
    };
    // The scale is 32767 and the fraction is cut toward zero on both sides: 0.5 gives 16383.5 and
    // so 16383, -0.25 gives -8191.75 and so -8191.
    const Case cases[] = {{0.5f, 16383}, {1.0f, 32767}, {-1.0f, -32767}, {2.0f, 32767}, {-7.0f, -32767},
                          {nan, 0},      {0.0f, 0},     {-0.25f, -8191}};
    for (const auto& k : cases) EXPECT_EQ(to_sample(k.in), k.out) << k.in;
}

TEST(DictationMic, DeviceRatesAndChannelsAreTurnedIntoSixteenKilohertzMono) {
    {
        // 48 kHz stereo: after the leading 0, the mean of left and right of every third frame.
        Chunks c;
        MicChunker chunker(c.fan, 48000);
        std::vector<float> block;
        for (int f = 0; f < 12; ++f) {
            block.push_back(0.01f * f);
            block.push_back(0.03f * f);
        }
        chunker.feed_f32(block, 2);
        chunker.flush();
        auto out = flat(c.take());
        ASSERT_EQ(out.size(), 5u);
        EXPECT_EQ(out[0], 0);
        // Output k takes input frame 3k - 1, so k = 1 reads frame 2 and k = 4 the last one, frame
        // 11. The expected value repeats the float arithmetic of the block, which keeps the
        // rounding equal.
        for (int k = 1; k < 5; ++k) EXPECT_EQ(out[k], to_sample((0.01f * (3 * k - 1) + 0.03f * (3 * k - 1)) / 2)) << k;
    }
    {
        // A last frame shorter than the channel count is averaged over its own samples.
        Chunks c;
        MicChunker chunker(c.fan, 16000);
        const float block[] = {0.2f, 0.4f, 0.6f};
        chunker.feed_f32(block, 2);
        chunker.flush();
        EXPECT_EQ(flat(c.take()), (std::vector<std::int16_t>{0, to_sample(0.3f), to_sample(0.6f)}));
    }
    {
        // 44.1 kHz: 2.75625 input frames per output sample.
        Chunks c;
        MicChunker chunker(c.fan, 44100);
        std::vector<float> block(44100, 0.1f);
        chunker.feed_f32(block, 1);
        chunker.flush();
        EXPECT_EQ(flat(c.take()).size(), 16000u);
    }
}

TEST(DictationMic, ChunksOfOneHundredMillisecondsWithTheirLevels) {
    Chunks c;
    MicChunker chunker(c.fan, 48000);
    // At 48 kHz this is 4000 output samples; with the leading 0 that makes 4001 = 1600 + 1600 +
    // 801, and the short rest comes out only through the flush.
    std::vector<float> block(12000, 0.25f);  // 250 ms
    chunker.feed_f32(block, 1);
    chunker.flush();
    auto chunks = c.take();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].size(), 1600u);
    EXPECT_EQ(chunks[1].size(), 1600u);
    EXPECT_EQ(chunks[2].size(), 801u);  // the leading 0 and 4000 samples
    EXPECT_EQ(c.tally->chunks.load(), 3u);
    EXPECT_TRUE(c.tally->heard.load());
    ASSERT_EQ(c.host.levels.size(), 3u);
    EXPECT_EQ(c.host.levels[1], "{\"level\":0.49996948}");

    Chunks zero;
    MicChunker z(zero.fan, 16000);
    // There is no flush here: the leading 0 and 1599 inputs fill a chunk, and one sample stays
    // pending. The next 1600 inputs complete a second chunk, which is how the tally gets to see
    // the 2, by then a 1.
    std::vector<std::int16_t> silence(1600, 0);
    z.feed_i16(silence, 1);
    EXPECT_EQ(zero.host.levels, std::vector<std::string>{"{\"level\":0.0}"});
    EXPECT_TRUE(zero.tally->silent());
    std::vector<std::int16_t> one(1600, 0);
    one[700] = 2;  // 1 would come out as 0
    z.feed_i16(one, 1);
    EXPECT_FALSE(zero.tally->silent());
}

TEST(DictationMic, DevicesAreShownByNameAndNumberedWhenNamesRepeat) {
    VirtualClock clock;
    sim::Machine m;
    for (auto [id, name] : {std::pair{"a", "Mic"}, {"b", "USB Audio"}, {"c", "USB Audio"}, {"d", "usb audio"},
                            {"e", ""}, {"f", ""}}) {
        sim::Device d;
        d.id = id;
        d.name = name;
        m.inputs.push_back(d);
    }
    // The default is the second of two devices with the same name, and the answer gives that name
    // without a number. Names are compared with case, so "usb audio" stands alone, while the two
    // empty names both become "?" and are numbered.
    m.default_input = "c";
    auto be = sim::SimBackend::create(m, clock);
    auto answer = list_input_devices(*be);
    EXPECT_EQ(write_mics_answer(answer),
              "{\"default\":\"USB Audio\",\"devices\":[\"Mic\",\"USB Audio (1 of 2)\",\"USB Audio (2 of 2)\","
              "\"usb audio\",\"? (1 of 2)\",\"? (2 of 2)\"]}");
}
