/*
 * Owns one libopus encoder and turns frames of samples into Opus packets. open() creates and
 * configures the encoder, create() does so with the default settings and turns a setup failure
 * into text, and both encode_frame overloads share encode_one. The encoder carries state from
 * frame to frame, so frames go in stream order until reset() starts afresh. Moving hands the
 * encoder over and leaves a null pointer behind, which the encoding, query and reset calls answer
 * with OPUS_INVALID_STATE.
 */
#include "codec/ogg_opus/opus_frame_encoder.hpp"

#include <opus.h>

#include <utility>

namespace mivo::codec {

std::string opus_failure_text(std::string_view call, int code) {
    // libopus has texts for 0 down to -7; -8 is the first code past them, so -50, say, gets its
    // general text for unknown errors.
    if (code < -7) code = -8;
    return std::string(call) + ": " + opus_strerror(code);
}

std::expected<OpusFrameEncoder, OpusSetupFailure> OpusFrameEncoder::open(const OpusEncoderConfig& config) {
    int error = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(config.sample_rate, config.channels, config.application, &error);
    // A null encoder reported with OPUS_OK becomes OPUS_ALLOC_FAIL, so that a failure never
    // carries the code for success.
    if (error != OPUS_OK || encoder == nullptr) {
        if (encoder) opus_encoder_destroy(encoder);
        return std::unexpected(OpusSetupFailure{OpusSetupFailure::Step::kCreate, error == OPUS_OK ? OPUS_ALLOC_FAIL : error});
    }
    int rc = opus_encoder_ctl(encoder, OPUS_SET_BITRATE(config.bitrate));
    if (rc != OPUS_OK) {
        // No object owns the raw pointer until the return below, so a failed bit rate has to free
        // it here.
        opus_encoder_destroy(encoder);
        return std::unexpected(OpusSetupFailure{OpusSetupFailure::Step::kBitrate, rc});
    }
    return OpusFrameEncoder(encoder, config);
}

Result<OpusFrameEncoder> OpusFrameEncoder::create() {
    // The defaults of the settings are the recording's (as the encoder face takes them).
    auto encoder = open(OpusEncoderConfig{});
    // The class cannot be copied, so the encoder is moved out of the expected into the Result.
    if (encoder) return std::move(*encoder);
    const auto& f = encoder.error();
    return fail(opus_failure_text(f.step == OpusSetupFailure::Step::kCreate ? "opus_encoder_create"
                                                                             : "opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST)",
                                  f.code));
}

// Nulling the source keeps its destructor from freeing the encoder a second time. The settings are
// copied, so config() on the source still answers.
OpusFrameEncoder::OpusFrameEncoder(OpusFrameEncoder&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)), config_(other.config_) {}

OpusFrameEncoder& OpusFrameEncoder::operator=(OpusFrameEncoder&& other) noexcept {
    // Without this test, a move onto itself would destroy the encoder and then keep the dangling
    // pointer.
    if (this != &other) {
        if (encoder_) opus_encoder_destroy(encoder_);
        encoder_ = std::exchange(other.encoder_, nullptr);
        config_ = other.config_;
    }
    return *this;
}

OpusFrameEncoder::~OpusFrameEncoder() {
    if (encoder_) opus_encoder_destroy(encoder_);
}

namespace {

// One frame through opus_encode_float or opus_encode (`call` names it in failures).
template <class Sample, class Encode>
Result<std::vector<std::uint8_t>> encode_one(OpusEncoder* encoder, const OpusEncoderConfig& config,
                                             std::span<const Sample> interleaved, const char* call, Encode encode) {
    if (encoder == nullptr) return fail(opus_failure_text(call, OPUS_INVALID_STATE));
    // Opus frames are at most 120 ms; anything longer is refused by libopus, so keep the count in range.
    const auto channels = static_cast<std::size_t>(config.channels);
    // The bound is one second of audio, 96 000 values for stereo at 48 000 Hz, which keeps the
    // cast to int below in range. Frames between 120 ms and that bound are left for libopus to
    // refuse.
    if (interleaved.size() > channels * static_cast<std::size_t>(config.sample_rate))
        return fail(opus_failure_text(call, OPUS_BAD_ARG));
    std::vector<std::uint8_t> packet(config.max_packet, 0);
    const int frame = static_cast<int>(interleaved.size() / channels);
    // libopus counts a frame per channel: 1 920 stereo values are passed as 960. It returns the
    // packet's length, or a negative error code, which must be caught before the resize turns it
    // into a huge size.
    const int n = encode(encoder, interleaved.data(), frame, packet.data(), static_cast<opus_int32>(packet.size()));
    if (n < 0) return fail(opus_failure_text(call, n));
    packet.resize(static_cast<std::size_t>(n));
    return packet;
}

}  // namespace

Result<std::vector<std::uint8_t>> OpusFrameEncoder::encode_frame(std::span<const float> interleaved) {
    return encode_one(encoder_, config_, interleaved, "opus_encode_float", opus_encode_float);
}

Result<std::vector<std::uint8_t>> OpusFrameEncoder::encode_frame(std::span<const std::int16_t> interleaved) {
    return encode_one(encoder_, config_, interleaved, "opus_encode", opus_encode);
}

// The count is at the encoder's own rate, while an Opus pre-skip is in 48 kHz samples: at 16 000
// Hz it has to be multiplied by 3 for that use.
Result<int> OpusFrameEncoder::lookahead() const {
    if (encoder_ == nullptr) return fail(opus_failure_text("opus_encoder_ctl(OPUS_GET_LOOKAHEAD)", OPUS_INVALID_STATE));
    opus_int32 samples = 0;
    if (int rc = opus_encoder_ctl(encoder_, OPUS_GET_LOOKAHEAD(&samples)); rc != OPUS_OK)
        return fail(opus_failure_text("opus_encoder_ctl(OPUS_GET_LOOKAHEAD)", rc));
    return static_cast<int>(samples);
}

Result<OpusFrameEncoder::Settings> OpusFrameEncoder::settings() const {
    if (encoder_ == nullptr) return fail(opus_failure_text("opus_encoder_ctl", OPUS_INVALID_STATE));
    Settings s;
    opus_int32 application = 0, bitrate = 0, vbr = 0, constraint = 0, complexity = 0;
    // The whole list is built before the loop body first runs, so all five queries are made and
    // the first failure in list order is the one named.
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
    // Worked out here, not asked of libopus: a fiftieth of a second is 20 ms, so 48 000 Hz gives
    // 960 and 16 000 Hz gives 320.
    s.frame_samples = config_.sample_rate / 50;
    s.sample_rate = config_.sample_rate;
    s.channels = config_.channels;
    return s;
}

// Clears the signal history in the encoder already held, so config_ still describes it and the bit
// rate need not be set again.
Status OpusFrameEncoder::reset() {
    if (encoder_ == nullptr) return fail(opus_failure_text("opus_encoder_ctl(OPUS_RESET_STATE)", OPUS_INVALID_STATE));
    const int rc = opus_encoder_ctl(encoder_, OPUS_RESET_STATE);
    if (rc != OPUS_OK) return fail(opus_failure_text("opus_encoder_ctl(OPUS_RESET_STATE)", rc));
    return {};
}

}  // namespace mivo::codec
