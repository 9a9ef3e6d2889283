#include "capture/encode/ogg_frame_sink.hpp"

namespace mivo::capture {

OggFrameSink::OggFrameSink(codec::OpusFrameEncoder encoder, OggOpusWriter writer,
                           std::filesystem::path path, std::optional<Pieces> pieces)
    : encoder_(std::move(encoder)), writer_(std::move(writer)), path_(std::move(path)), pieces_(std::move(pieces)) {}

Result<std::span<const std::uint8_t>> OggFrameSink::encode(std::span<const float> frame) {
    auto packet = encoder_.encode_frame(frame);
    if (!packet) return fail(packet.error());
    packet_ = std::move(*packet);
    return std::span<const std::uint8_t>(packet_);
}

Status OggFrameSink::write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule_total) {
    const std::uint64_t granule = pieces_ ? granule_total - pieces_->start_granule : granule_total;
    // A write the disk refused keeps the packet (its page waits): the rotation goes on all the same.
    Status written = writer_.write_packet(packet, granule);
    if (!pieces_) return written;
    const std::uint32_t writing = pieces_->current;
    rotate_piece(*pieces_, writer_, granule_total);
    // Each piece file is decoded on its own, from a new decoder: its first packet must not lean on
    // what the encoder heard for the piece before.
    if (pieces_->current != writing)
        if (auto reset = encoder_.reset(); !reset) return reset;
    return written;
}

WriteState OggFrameSink::write_state() const {
    WriteState w;
    // Audio waits for the disk only while the disk refuses it; in good times the page under
    // construction is no waiting.
    w.waiting_samples = writer_.disk_behind() ? writer_.waiting_samples() : 0;
    w.slowness = writer_.disk_slowness();
    w.given_up_samples = writer_.given_up_samples();
    const std::uint64_t offset = pieces_ ? pieces_->start_granule : 0;
    for (const GivenUp& g : writer_.given_up()) w.given_up.emplace_back(offset + g.at, g.samples);
    if (pieces_) {
        w.waiting_samples += draining_samples(*pieces_);
        for (const DrainingPiece& d : pieces_->draining) {
            w.given_up_samples += d.writer.given_up_samples();
            const codec::DiskSlowness slow = d.writer.disk_slowness();
            if (slow.now_secs && (!w.slowness.now_secs || *slow.now_secs > *w.slowness.now_secs))
                w.slowness.now_secs = slow.now_secs;
        }
    } else {
        w.samples_in_file = writer_.samples_on_disk();
        w.file_end_at = writer_.file_end_at();
    }
    return w;
}

Status OggFrameSink::close(std::uint64_t granule_total) {
    if (pieces_) return capture::close_last_piece(*pieces_, writer_, granule_total);
    Status closed = writer_.close(granule_total);
    // The stop reads what the file holds from here on: it must stay so, also when the disk has room
    // again a moment later (the stop's own files removed), so what the disk refused is not tried again.
    writer_.seal();
    return closed;
}

Status OggFrameSink::write_out(std::uint64_t granule_total) {
    return writer_.write_out(pieces_ ? granule_total - pieces_->start_granule : granule_total);
}

}  // namespace mivo::capture
