// The sink of a recording's stereo frames over a real file: the Ogg/Opus encoder of the current
// stream encodes each frame and writes it; an all-day recording's pieces rotate here, each piece
// with an encoder of its own (a new encoder state), so that every piece file decodes cleanly on its
// own.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "capture/encode/frame_sink.hpp"
#include "capture/encode/piece_files.hpp"
#include "codec/ogg_opus/ogg_opus_encoder.hpp"

namespace mivo::capture {

class OggFrameSink final : public FrameSink {
public:
    OggFrameSink(codec::OggOpusEncoder stream, std::filesystem::path path, std::optional<Pieces> pieces);
    Result<std::span<const std::uint8_t>> encode(std::span<const float> frame) override;
    Status write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule_total) override;
    Status close(std::uint64_t granule_total) override;
    Status write_out(std::uint64_t granule_total) override;
    const std::filesystem::path& path() const override { return path_; }
    WriteState write_state() const override;

    Pieces* pieces() { return pieces_ ? &*pieces_ : nullptr; }
    const codec::OggOpusEncoder& stream() const { return stream_; }

private:
    codec::OggOpusEncoder stream_;
    std::filesystem::path path_;
    std::optional<Pieces> pieces_;
};

}  // namespace mivo::capture
