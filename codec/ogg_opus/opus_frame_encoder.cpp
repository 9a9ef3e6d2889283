#include "codec/ogg_opus/opus_frame_encoder.hpp"

#include <opus.h>

#include <utility>

namespace mivo::codec {

std::string opus_failure_text(std::string_view call, int code) {
    if (code < -7) code = -8;
    return std::string(call) + ": " + opus_strerror(code);
}

Result<OpusFrameEncoder> OpusFrameEncoder::create() {
    int error = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(kSampleRate, kChannels, kApplication, &error);
    if (error != OPUS_OK || encoder == nullptr) {
        if (encoder) opus_encoder_destroy(encoder);
        return fail(opus_failure_text("opus_encoder_create", error == OPUS_OK ? OPUS_ALLOC_FAIL : error));
    }
    int rc = opus_encoder_ctl(encoder, OPUS_SET_BITRATE(kBitrate));
    if (rc != OPUS_OK) {
        opus_encoder_destroy(encoder);
        return fail(opus_failure_text("opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST)", rc));
    }
    return OpusFrameEncoder(encoder);
}

OpusFrameEncoder::OpusFrameEncoder(OpusFrameEncoder&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)) {}

OpusFrameEncoder& OpusFrameEncoder::operator=(OpusFrameEncoder&& other) noexcept {
    if (this != &other) {
        if (encoder_) opus_encoder_destroy(encoder_);
        encoder_ = std::exchange(other.encoder_, nullptr);
    }
    return *this;
}

OpusFrameEncoder::~OpusFrameEncoder() {
    if (encoder_) opus_encoder_destroy(encoder_);
}

Result<std::vector<std::uint8_t>> OpusFrameEncoder::encode_frame(std::span<const float> interleaved) {
    if (encoder_ == nullptr) return fail(opus_failure_text("opus_encode_float", OPUS_INVALID_STATE));
    // Opus frames are at most 120 ms; anything longer is refused by libopus, so keep the count in range.
    if (interleaved.size() > static_cast<std::size_t>(kChannels) * 48000)
        return fail(opus_failure_text("opus_encode_float", OPUS_BAD_ARG));
    std::vector<std::uint8_t> packet(kMaxPacket, 0);
    const int frame = static_cast<int>(interleaved.size() / kChannels);
    const int n = opus_encode_float(encoder_, interleaved.data(), frame, packet.data(),
                                    static_cast<opus_int32>(packet.size()));
    if (n < 0) return fail(opus_failure_text("opus_encode_float", n));
    packet.resize(static_cast<std::size_t>(n));
    return packet;
}

Result<OpusFrameEncoder::Settings> OpusFrameEncoder::settings() const {
    if (encoder_ == nullptr) return fail(opus_failure_text("opus_encoder_ctl", OPUS_INVALID_STATE));
    Settings s;
    opus_int32 application = 0, bitrate = 0, vbr = 0, constraint = 0, complexity = 0;
    for (auto [name, rc] : {std::pair{"OPUS_GET_APPLICATION", opus_encoder_ctl(encoder_, OPUS_GET_APPLICATION(&application))},
                            std::pair{"OPUS_GET_BITRATE", opus_encoder_ctl(encoder_, OPUS_GET_BITRATE(&bitrate))},
                            std::pair{"OPUS_GET_VBR", opus_encoder_ctl(encoder_, OPUS_GET_VBR(&vbr))},
                            std::pair{"OPUS_GET_VBR_CONSTRAINT", opus_encoder_ctl(encoder_, OPUS_GET_VBR_CONSTRAINT(&constraint))},
                            std::pair{"OPUS_GET_COMPLEXITY", opus_encoder_ctl(encoder_, OPUS_GET_COMPLEXITY(&complexity))}})
        if (rc != OPUS_OK) return fail(opus_failure_text(std::string("opus_encoder_ctl(") + name + ")", rc));
    s.application = application;
    s.bitrate = bitrate;
    s.vbr = vbr != 0;
    s.constrained = constraint != 0;
    s.complexity = complexity;
    return s;
}

Status OpusFrameEncoder::reset() {
    if (encoder_ == nullptr) return fail(opus_failure_text("opus_encoder_ctl(OPUS_RESET_STATE)", OPUS_INVALID_STATE));
    const int rc = opus_encoder_ctl(encoder_, OPUS_RESET_STATE);
    if (rc != OPUS_OK) return fail(opus_failure_text("opus_encoder_ctl(OPUS_RESET_STATE)", rc));
    return {};
}

}  // namespace mivo::codec
