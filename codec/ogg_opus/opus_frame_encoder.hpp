// The Opus encoders of our streams, one 20 ms frame at a time. Each is made with its settings (sample
// rate, channels, application, bit rate); nothing else is set: complexity, variable bit rate, FEC,
// DTX and signal type keep libopus's defaults.
//   The recording: 48 000 Hz, 2 interleaved channels (0 = microphone, 1 = meeting's sound), VoIP,
//     48 000 bit/s, frames of 32-bit floats (OpusFrameEncoder::create()).
//   Kept dictation audio: its own rate, 1 channel, VoIP, its own bit rate, frames of 16-bit samples.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/result.hpp"

struct OpusEncoder;

namespace mivo::codec {

// "<call>: <libopus text for code>"; codes below -7 are described as -8.
std::string opus_failure_text(std::string_view call, int code);

inline constexpr int kOpusApplicationVoip = 2048;  // OPUS_APPLICATION_VOIP

struct OpusEncoderConfig {
    int sample_rate = 48000;
    int channels = 2;
    int application = kOpusApplicationVoip;
    int bitrate = 48000;             // bit/s
    std::size_t max_packet = 4000;   // the most bytes libopus may give for one frame
};

// Which step of making an encoder failed, with libopus's code, so that each writer names it in its
// own words.
struct OpusSetupFailure {
    enum class Step { kCreate, kBitrate };
    Step step = Step::kCreate;
    int code = 0;
};

class OpusFrameEncoder {
public:
    // The recording's settings.
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kApplication = 2048;  // OPUS_APPLICATION_VOIP
    static constexpr int kBitrate = 48000;
    static constexpr int kFrameSamples = 960;  // per channel: 20 ms
    static constexpr std::size_t kMaxPacket = 4000;

    // Creates the recording's encoder and sets its bit rate. Failures: "opus_encoder_create: …" or
    // "opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST): …".
    static Result<OpusFrameEncoder> create();
    // Creates an encoder with these settings and sets its bit rate.
    static std::expected<OpusFrameEncoder, OpusSetupFailure> open(const OpusEncoderConfig& config);

    OpusFrameEncoder(OpusFrameEncoder&& other) noexcept;
    OpusFrameEncoder& operator=(OpusFrameEncoder&& other) noexcept;
    OpusFrameEncoder(const OpusFrameEncoder&) = delete;
    OpusFrameEncoder& operator=(const OpusFrameEncoder&) = delete;
    ~OpusFrameEncoder();

    // Encodes one frame of interleaved samples (1 920 for 20 ms of the recording's stereo); the frame
    // size given to libopus is the sample count divided by the channel count. Gives the packet (at
    // most the settings' max_packet bytes) or "opus_encode_float: …" (floats), "opus_encode: …"
    // (16-bit samples).
    Result<std::vector<std::uint8_t>> encode_frame(std::span<const float> interleaved);
    Result<std::vector<std::uint8_t>> encode_frame(std::span<const std::int16_t> interleaved);

    // The encoder's delay in samples at its own rate (OPUS_GET_LOOKAHEAD), or
    // "opus_encoder_ctl(OPUS_GET_LOOKAHEAD): …".
    Result<int> lookahead() const;
    const OpusEncoderConfig& config() const { return config_; }

    // The settings the encoder runs with, as libopus reports them (what it was given and its defaults for
    // the rest), so that a reference encoder can be run at the very same ones.
    struct Settings {
        int application = 0;    // OPUS_GET_APPLICATION
        int bitrate = 0;        // OPUS_GET_BITRATE, bit/s
        bool vbr = false;       // OPUS_GET_VBR
        bool constrained = false;  // OPUS_GET_VBR_CONSTRAINT
        int complexity = 0;     // OPUS_GET_COMPLEXITY
        int frame_samples = kFrameSamples;  // per channel, at the encoder's rate
        int sample_rate = kSampleRate;
        int channels = kChannels;
    };
    Result<Settings> settings() const;

    // Back to the state of a new encoder, its settings kept: the next packet starts a stream that
    // decodes from scratch (an all-day piece). Failure: "opus_encoder_ctl(OPUS_RESET_STATE): …".
    Status reset();

private:
    OpusFrameEncoder(OpusEncoder* encoder, const OpusEncoderConfig& config) : encoder_(encoder), config_(config) {}
    OpusEncoder* encoder_ = nullptr;
    OpusEncoderConfig config_;
};

}  // namespace mivo::codec
