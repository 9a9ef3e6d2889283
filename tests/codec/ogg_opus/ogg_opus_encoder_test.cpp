// The encoder face's own choices, read back with libogg: the order in which it opens (encoder, then
// sink, then headers) and which step a failure names, the page that ends every so many samples, the
// lookahead as pre-skip, and a stream of packets encoded elsewhere.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/ogg_opus/ogg_opus_encoder.hpp"
#include "tests/capture/encode/ogg_oracle.hpp"

namespace mivo::codec {
namespace {

using capture::testing::Bytes;
using Step = OggOpusOpenFailure::Step;

TEST(OggOpusEncoder, OpensTheEncoderBeforeTheSinkAndNamesTheStepThatFailed) {
    struct Case {
        const char* name;
        OpusEncoderConfig encoder;
        bool sink_fails;
        std::optional<Step> failed;  // nothing: opened
        const char* text_begins;
        int sinks_made;
    };
    const Case cases[] = {
        {"opened", {}, false, std::nullopt, "", 1},
        {"rate libopus refuses", {.sample_rate = 12345}, false, Step::kEncoder, "opus_encoder_create: ", 0},
        {"bit rate libopus refuses", {.bitrate = 0}, false, Step::kBitrate, "opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST): ", 0},
        {"sink not made", {}, true, Step::kSink, "keep create: Permission denied", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        int sinks_made = 0;
        OggOpusSettings settings;
        settings.encoder = c.encoder;
        auto opened = OggOpusEncoder::open(settings, [&]() -> Result<std::unique_ptr<ByteSink>> {
            ++sinks_made;
            if (c.sink_fails) return fail("keep create: Permission denied");
            return std::unique_ptr<ByteSink>(std::make_unique<MemorySink>(out));
        });
        EXPECT_EQ(sinks_made, c.sinks_made) << "no sink (no file) is made for an encoder that failed";
        if (!c.failed) {
            ASSERT_TRUE(opened) << opened.error().text;
            continue;
        }
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().step, *c.failed);
        EXPECT_TRUE(opened.error().text.starts_with(c.text_begins)) << opened.error().text;
        if (*c.failed != Step::kSink) {
            EXPECT_NE(opened.error().code, 0) << "libopus's code is kept";
        }
    }
}

// Kept dictation audio's form: 16 kHz mono, the lookahead (at 48 kHz) as the head's pre-skip, a page
// after every 100 ms, and the last page at the final granule with the end-of-stream bit.
TEST(OggOpusEncoder, EndsAPageEverySoManySamplesAndTakesTheLookaheadAsPreSkip) {
    OggOpusSettings settings;
    settings.serial = 9;
    settings.encoder = {.sample_rate = 16000, .channels = 1, .bitrate = 24000, .max_packet = 1500};
    settings.pre_skip = PreSkip::kLookahead;
    settings.page_every = 4800;
    Bytes out;
    auto stream = OggOpusEncoder::open(std::make_unique<MemorySink>(out), settings);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_GT(stream->lookahead(), 0);
    std::vector<std::int16_t> frame(320);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::int16_t>((i * 97) % 2000 - 1000);
    for (std::uint64_t k = 1; k <= 12; ++k) ASSERT_TRUE(stream->write(frame, 960 * k));
    ASSERT_TRUE(stream->close(960 * 12 + 77));

    const auto read = capture::testing::read_with_libogg(out);
    EXPECT_EQ(read.consumed, out.size());
    ASSERT_EQ(read.packets.size(), 2u + 12u);
    ASSERT_GE(read.packets[0].bytes.size(), 12u);
    const std::uint16_t pre_skip = static_cast<std::uint16_t>(read.packets[0].bytes[10] | (read.packets[0].bytes[11] << 8));
    EXPECT_EQ(pre_skip, 3 * stream->lookahead());
    // Pages 2 and 3 end after the 5th and the 10th packet; the last holds the two left and ends the stream.
    ASSERT_EQ(read.pages.size(), 5u);
    EXPECT_EQ(read.pages[2].granule, 4800);
    EXPECT_EQ(read.pages[2].segments, 5);
    EXPECT_EQ(read.pages[3].granule, 9600);
    EXPECT_EQ(read.pages[4].granule, 960 * 12 + 77);
    EXPECT_TRUE(read.pages[4].header_type & 0x04);
}

TEST(OggOpusEncoder, AStreamOfPacketsEncodedElsewhereTakesNoPcm) {
    OggOpusSettings settings;
    settings.packets_only = true;
    Bytes out;
    auto stream = OggOpusEncoder::open(std::make_unique<MemorySink>(out), settings);
    ASSERT_TRUE(stream) << stream.error();
    const std::vector<float> pcm(1920, 0.0f);
    const auto refused = stream->write(pcm, 960);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "this stream takes packets encoded elsewhere");
    const Bytes packet(40, 0x5A);
    ASSERT_TRUE(stream->write_packet(packet, 960));
    ASSERT_TRUE(stream->close(960));
    const auto read = capture::testing::read_with_libogg(out);
    ASSERT_EQ(read.packets.size(), 3u);
    EXPECT_EQ(read.packets[2].bytes, packet);
    EXPECT_TRUE(read.packets[2].eos);
}

}  // namespace
}  // namespace mivo::codec
