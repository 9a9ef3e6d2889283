#include "capture/encode/ogg_frame_sink.hpp"

namespace mivo::capture {

OggFrameSink::OggFrameSink(codec::OggOpusEncoder stream, std::filesystem::path path, std::optional<Pieces> pieces)
    : stream_(std::move(stream)), path_(std::move(path)), pieces_(std::move(pieces)) {}

Result<std::span<const std::uint8_t>> OggFrameSink::encode(std::span<const float> frame) { return stream_.encode(frame); }

Status OggFrameSink::write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule_total) {
    const std::uint64_t granule = pieces_ ? granule_total - pieces_->start_granule : granule_total;
    // A write the disk refused keeps the packet (its page waits): the rotation goes on all the same.
    Status written = stream_.write_packet(packet, granule);
    // Each piece file is decoded on its own, from a new decoder: the next piece's stream comes with an
    // encoder of its own, so that its first packet does not lean on what was heard for this one.
    if (pieces_) rotate_piece(*pieces_, stream_, granule_total);
    return written;
}

WriteState OggFrameSink::write_state() const {
    WriteState w;
    // Audio waits for the disk only while the disk refuses it; in good times the page under
    // construction is no waiting.
    w.waiting_samples = stream_.disk_behind() ? stream_.waiting_samples() : 0;
    w.slowness = stream_.disk_slowness();
    w.given_up_samples = stream_.given_up_samples();
    const std::uint64_t offset = pieces_ ? pieces_->start_granule : 0;
    for (const codec::GivenUp& g : stream_.given_up()) w.given_up.emplace_back(offset + g.at, g.samples);
    if (pieces_) {
        w.waiting_samples += draining_samples(*pieces_);
        for (const DrainingPiece& d : pieces_->draining) {
            w.given_up_samples += d.writer.given_up_samples();
            const codec::DiskSlowness slow = d.writer.disk_slowness();
            if (slow.now_secs && (!w.slowness.now_secs || *slow.now_secs > *w.slowness.now_secs))
                w.slowness.now_secs = slow.now_secs;
        }
    } else {
        w.samples_in_file = stream_.samples_on_disk();
        w.file_end_at = stream_.file_end_at();
    }
    return w;
}

Status OggFrameSink::close(std::uint64_t granule_total) {
    if (pieces_) return capture::close_last_piece(*pieces_, stream_, granule_total);
    Status closed = stream_.close(granule_total);
    // The stop reads what the file holds from here on: it must stay so, also when the disk has room
    // again a moment later (the stop's own files removed), so what the disk refused is not tried again.
    stream_.seal();
    return closed;
}

Status OggFrameSink::write_out(std::uint64_t granule_total) {
    return stream_.flush(pieces_ ? granule_total - pieces_->start_granule : granule_total);
}

}  // namespace mivo::capture
