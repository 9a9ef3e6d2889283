// The recording's Opus encoder: 48 000 Hz, 2 interleaved channels (0 = microphone, 1 = meeting's
// sound), VoIP application, 48 000 bit/s, 20 ms frames of 32-bit floats. Nothing else is set:
// complexity, variable bit rate, FEC, DTX and signal type keep libopus's defaults.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/result.hpp"

struct OpusEncoder;

namespace mivo::codec {

// "<call>: <libopus text for code>"; codes below -7 are described as -8.
std::string opus_failure_text(std::string_view call, int code);

class OpusFrameEncoder {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kApplication = 2048;  // OPUS_APPLICATION_VOIP
    static constexpr int kBitrate = 48000;
    static constexpr int kFrameSamples = 960;  // per channel: 20 ms
    static constexpr std::size_t kMaxPacket = 4000;

    // Creates the encoder and sets its bit rate. Failures: "opus_encoder_create: …" or
    // "opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST): …".
    static Result<OpusFrameEncoder> create();

    OpusFrameEncoder(OpusFrameEncoder&& other) noexcept;
    OpusFrameEncoder& operator=(OpusFrameEncoder&& other) noexcept;
    OpusFrameEncoder(const OpusFrameEncoder&) = delete;
    OpusFrameEncoder& operator=(const OpusFrameEncoder&) = delete;
    ~OpusFrameEncoder();

    // Encodes one frame of interleaved samples (1 920 for 20 ms of stereo); the frame size given to
    // libopus is the sample count divided by the channel count. Gives the packet (at most 4 000
    // bytes) or "opus_encode_float: …".
    Result<std::vector<std::uint8_t>> encode_frame(std::span<const float> interleaved);

    // The settings the encoder runs with, as libopus reports them (what it was given and its defaults for
    // the rest), so that a reference encoder can be run at the very same ones.
    struct Settings {
        int application = 0;    // OPUS_GET_APPLICATION
        int bitrate = 0;        // OPUS_GET_BITRATE, bit/s
        bool vbr = false;       // OPUS_GET_VBR
        bool constrained = false;  // OPUS_GET_VBR_CONSTRAINT
        int complexity = 0;     // OPUS_GET_COMPLEXITY
        int frame_samples = kFrameSamples;
        int sample_rate = kSampleRate;
        int channels = kChannels;
    };
    Result<Settings> settings() const;

    // Back to the state of a new encoder, its settings kept: the next packet starts a stream that
    // decodes from scratch (an all-day piece). Failure: "opus_encoder_ctl(OPUS_RESET_STATE): …".
    Status reset();

private:
    explicit OpusFrameEncoder(OpusEncoder* encoder) : encoder_(encoder) {}
    OpusEncoder* encoder_ = nullptr;
};

}  // namespace mivo::codec
