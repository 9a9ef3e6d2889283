// The sink of a recording's stereo frames over a real file: each frame is encoded with the
// recording's Opus encoder and written into the current Ogg/Opus stream; an all-day recording's
// pieces rotate here, each piece from a new encoder state, so that every piece file decodes cleanly
// on its own.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "capture/encode/frame_sink.hpp"
#include "capture/encode/ogg_opus_writer.hpp"
#include "capture/encode/piece_files.hpp"
#include "codec/ogg_opus/opus_frame_encoder.hpp"

namespace mivo::capture {

class OggFrameSink final : public FrameSink {
public:
    OggFrameSink(codec::OpusFrameEncoder encoder, OggOpusWriter writer, std::filesystem::path path,
                 std::optional<Pieces> pieces);
    Result<std::span<const std::uint8_t>> encode(std::span<const float> frame) override;
    Status write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule_total) override;
    Status close(std::uint64_t granule_total) override;
    Status write_out(std::uint64_t granule_total) override;
    const std::filesystem::path& path() const override { return path_; }
    WriteState write_state() const override;

    Pieces* pieces() { return pieces_ ? &*pieces_ : nullptr; }
    const OggOpusWriter& writer() const { return writer_; }

private:
    codec::OpusFrameEncoder encoder_;
    OggOpusWriter writer_;
    std::filesystem::path path_;
    std::optional<Pieces> pieces_;
    std::vector<std::uint8_t> packet_;
};

}  // namespace mivo::capture
