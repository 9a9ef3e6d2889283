/*
 * Runs the Opus encoder wrapper against libopus itself: packets it produces go through a real
 * libopus decoder, and its delay is compared with that of a plain libopus encoder opened
 * alongside. A test opens an encoder with create() or open(), feeds it interleaved frames of float
 * or 16-bit samples, and inspects the packet or the error text that comes back. Encoder and
 * decoder both carry state from frame to frame, so packets are decoded one by one in the order
 * they were made. The failure tests fix the exact wording, which names the libopus call and then
 * the reason.
 */
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>

#include "codec/ogg_opus/opus_frame_encoder.hpp"
#include "tests/capture/encode/ogg_oracle.hpp"

namespace mivo::codec {

namespace {

// Encodes 250 frames of 960 samples (20 ms at 48 kHz) and decodes each one at once, adding up
// packet bytes and the energy of each channel. The byte total then checks the rate control, and
// the energies check that left and right survive separately.
TEST(OpusFrameEncoder, EncodesTwentyMillisecondStereoFramesThatDecode) {
    auto encoder = OpusFrameEncoder::create();
    ASSERT_TRUE(encoder) << encoder.error();
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    ASSERT_EQ(error, OPUS_OK);
    // 5760 samples per channel is 120 ms at 48 kHz, the longest audio one Opus packet can hold, so
    // the decoder has room for whatever length a packet claims.
    std::vector<float> pcm(5760 * 2);
    std::size_t total_bytes = 0;
    const std::size_t frames = 250;  // 5 s
    double left_energy = 0, right_energy = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        // The second argument moves on by 960 per frame, the number of samples per channel already
        // encoded.
        const auto signal = capture::testing::test_signal(960, f * 960);
        auto packet = encoder->encode_frame(signal);
        ASSERT_TRUE(packet) << packet.error();
        ASSERT_GT(packet->size(), 0u);
        ASSERT_LE(packet->size(), OpusFrameEncoder::kMaxPacket);
        EXPECT_EQ(opus_packet_get_nb_samples(packet->data(), static_cast<opus_int32>(packet->size()), 48000), 960);
        EXPECT_EQ(opus_packet_get_nb_channels(packet->data()), 2);
        total_bytes += packet->size();
        const int n = opus_decode_float(decoder, packet->data(), static_cast<opus_int32>(packet->size()), pcm.data(), 5760, 0);
        ASSERT_EQ(n, 960);
        // Frames 0 to 10 are decoded but not measured, because the codec's delay and start-up
        // would pull the level down. The divisor further on subtracts the same 11 frames; change
        // both together.
        if (f > 10)
            for (int i = 0; i < n; ++i) {
                left_energy += pcm[2 * i] * pcm[2 * i];
                right_energy += pcm[2 * i + 1] * pcm[2 * i + 1];
            }
    }
    opus_decoder_destroy(decoder);
    // 48 kbit/s over 5 s is 30 000 bytes; the encoder's rate control keeps it near that.
    EXPECT_GT(total_bytes, 20000u);
    // Over 250 packets these bounds allow an average of 80 to 160 bytes, around the 120 bytes that
    // 48 kbit/s gives for 20 ms.
    EXPECT_LT(total_bytes, 40000u);
    // Both channels carry their signal (0.3 and ~0.2 amplitude tones): the channels are not mixed away.
    const double samples = 960.0 * (frames - 11);
    // A sine of amplitude A has an RMS of A / sqrt(2): about 0.212 on the left and 0.141 on the
    // right. With a tolerance of 0.05 the left must exceed 0.162, so swapped channels would fail.
    EXPECT_NEAR(std::sqrt(left_energy / samples), 0.3 / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(std::sqrt(right_energy / samples), 0.2 / std::sqrt(2.0), 0.05);
}

// The vector holds 500 samples for each of two channels, which falls between the legal 480 and 960
// at 48 kHz. The failure has to come back as a value carrying the call's name and libopus's
// description.
TEST(OpusFrameEncoder, WrongFrameSizeGivesTheLibOpusText) {
    auto encoder = OpusFrameEncoder::create();
    ASSERT_TRUE(encoder);
    std::vector<float> odd(2 * 500, 0.1f);  // 500 samples is no Opus frame size
    auto packet = encoder->encode_frame(odd);
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error(), "opus_encode_float: invalid argument");
}

TEST(OpusFrameEncoder, FailureTexts) {
    EXPECT_EQ(opus_failure_text("opus_encoder_create", OPUS_ALLOC_FAIL), "opus_encoder_create: memory allocation failed");
    // The text is the call's name, a colon and the description of the code, so the same code reads
    // differently for different calls.
    EXPECT_EQ(opus_failure_text("opus_encode_float", OPUS_BUFFER_TOO_SMALL), "opus_encode_float: buffer too small");
    // Codes below -7 are described as -8.
    EXPECT_EQ(opus_failure_text("x", -8), std::string("x: ") + opus_strerror(-8));
    // Both wanted texts are built from opus_strerror(-8), so the test does not depend on how
    // libopus words an unknown code.
    EXPECT_EQ(opus_failure_text("x", -1234), std::string("x: ") + opus_strerror(-8));
}

// After a move the new object encodes as before, and the old one must answer with an error value
// when it is used. The frame is 960 stereo samples of silence, a legal size, so the second failure
// can only come from the missing state.
TEST(OpusFrameEncoder, MovedFromEncoderFailsCleanly) {
    auto encoder = OpusFrameEncoder::create();
    ASSERT_TRUE(encoder);
    OpusFrameEncoder other = std::move(*encoder);
    std::vector<float> frame(1920, 0.0f);
    EXPECT_TRUE(other.encode_frame(frame));
    auto moved = encoder->encode_frame(frame);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "opus_encode_float: invalid state");
}

// Each writer's encoder runs at its own settings with the sample form it has: the packets decode at its
// rate and channel count, its delay is libopus's for those settings, and libopus reports the bit rate
// and application it was given.
TEST(OpusFrameEncoder, RunsAtTheSettingsItWasGiven) {
    struct Case {
        const char* name;
        OpusEncoderConfig config;
        // Picks the encode_frame overload: true feeds float samples, false 16-bit ones.
        bool floats;
    };
    const Case cases[] = {
        {"recording", {}, true},
        {"kept dictation", {.sample_rate = 16000, .channels = 1, .bitrate = 24000, .max_packet = 1500}, false},
        {"audio application", {.sample_rate = 24000, .channels = 1, .application = OPUS_APPLICATION_AUDIO, .bitrate = 32000}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoder = OpusFrameEncoder::open(c.config);
        ASSERT_TRUE(encoder);
        int error = 0;
        // The reference gets the same rate, channel count and application, the settings libopus
        // derives its lookahead from. The bit rate has no part in it and is left unset.
        OpusEncoder* reference = opus_encoder_create(c.config.sample_rate, c.config.channels, c.config.application, &error);
        ASSERT_EQ(error, OPUS_OK);
        opus_int32 want_lookahead = 0;
        opus_encoder_ctl(reference, OPUS_GET_LOOKAHEAD(&want_lookahead));
        opus_encoder_destroy(reference);
        auto lookahead = encoder->lookahead();
        ASSERT_TRUE(lookahead) << lookahead.error();
        EXPECT_EQ(*lookahead, want_lookahead);

        auto settings = encoder->settings();
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->bitrate, c.config.bitrate);
        EXPECT_EQ(settings->application, c.config.application);
        EXPECT_EQ(settings->sample_rate, c.config.sample_rate);
        EXPECT_EQ(settings->channels, c.config.channels);
        // A frame is 20 ms at the encoder's own rate: 48000 / 50 = 960 samples, 16000 / 50 = 320,
        // 24000 / 50 = 480.
        EXPECT_EQ(settings->frame_samples, c.config.sample_rate / 50);

        OpusDecoder* decoder = opus_decoder_create(c.config.sample_rate, c.config.channels, &error);
        ASSERT_EQ(error, OPUS_OK);
        const std::size_t frame = static_cast<std::size_t>(c.config.sample_rate / 50);
        const std::size_t channels = static_cast<std::size_t>(c.config.channels);
        std::vector<float> pcm(5760 * channels);
        for (std::size_t f = 0; f < 10; ++f) {
            std::vector<float> floats(frame * channels);
            std::vector<std::int16_t> shorts(frame * channels);
            for (std::size_t i = 0; i < floats.size(); ++i) {
                // i / channels is an integer division, so both samples of a stereo pair get the
                // same instant: i = 6 and i = 7 are both time 3. Adding f * frame keeps the 440 Hz
                // tone continuous across frames.
                floats[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * double(f * frame + i / channels) / c.config.sample_rate));
                // Scaling by 32767 puts the 0.3 peak near 9830, well inside the 16-bit range.
                shorts[i] = static_cast<std::int16_t>(floats[i] * 32767);
            }
            auto packet = c.floats ? encoder->encode_frame(std::span<const float>(floats))
                                   : encoder->encode_frame(std::span<const std::int16_t>(shorts));
            ASSERT_TRUE(packet) << packet.error();
            ASSERT_GT(packet->size(), 0u);
            ASSERT_LE(packet->size(), c.config.max_packet);
            EXPECT_EQ(opus_packet_get_nb_channels(packet->data()), c.config.channels);
            const int n = opus_decode_float(decoder, packet->data(), static_cast<opus_int32>(packet->size()), pcm.data(), 5760, 0);
            // The decoder was opened at the encoder's rate, so it returns as many samples per
            // channel as went in.
            EXPECT_EQ(n, static_cast<int>(frame));
        }
        opus_decoder_destroy(decoder);
    }
}

// Each case spoils one setting and leaves the others at their defaults, so the reported step can
// be traced to that setting.
TEST(OpusFrameEncoder, ASetUpFailureSaysWhichStepAndWhy) {
    struct Case {
        const char* name;
        OpusEncoderConfig config;
        OpusSetupFailure::Step step;
    };
    // Opus takes 8, 12, 16, 24 or 48 kHz and one or two channels, so the first two cases fail
    // while the encoder is being created. A bit rate of -5 gets past creation and is refused when
    // it is set; libopus reserves only -1 and -1000 among the negative values.
    const Case cases[] = {
        {"no Opus rate", {.sample_rate = 44100}, OpusSetupFailure::Step::kCreate},
        {"three channels", {.channels = 3}, OpusSetupFailure::Step::kCreate},
        {"negative bit rate", {.bitrate = -5}, OpusSetupFailure::Step::kBitrate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoder = OpusFrameEncoder::open(c.config);
        ASSERT_FALSE(encoder);
        EXPECT_EQ(encoder.error().step, c.step);
        EXPECT_EQ(encoder.error().code, OPUS_BAD_ARG);
    }
}

// The 16-bit overload must name opus_encode in its failure, not opus_encode_float. At 16 kHz, 250
// samples lies between the legal 160 and 320.
TEST(OpusFrameEncoder, SixteenBitFramesFailWithTheirOwnCall) {
    auto encoder = OpusFrameEncoder::open({.sample_rate = 16000, .channels = 1, .bitrate = 24000});
    ASSERT_TRUE(encoder);
    std::vector<std::int16_t> odd(250, 100);  // 250 samples at 16 kHz is no Opus frame size
    auto packet = encoder->encode_frame(std::span<const std::int16_t>(odd));
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error(), "opus_encode: invalid argument");
    // The refused frame does not spoil the encoder: its state moves on and still answers
    // lookahead(), while the emptied object reports an invalid state.
    OpusFrameEncoder moved = std::move(*encoder);
    EXPECT_EQ(encoder->lookahead().error(), "opus_encoder_ctl(OPUS_GET_LOOKAHEAD): invalid state");
    EXPECT_TRUE(moved.lookahead());
}

}  // namespace
}  // namespace mivo::codec
