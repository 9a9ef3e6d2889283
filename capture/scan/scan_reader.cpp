#include "capture/scan/scan_reader.hpp"

#include <cstring>

#include "capture/encode/ogg_crc.hpp"

namespace mivo::capture {

OggPacketReader::OggPacketReader(ReadExact read, bool verify_checksums)
    : read_(std::move(read)), verify_(verify_checksums) {}

Result<bool> OggPacketReader::read_page() {
    const std::uint64_t at = offset_;
    page_.resize(27);
    auto first = read_(std::span(page_.data(), 1));
    if (!first) return fail(first.error());
    if (!*first) return false;
    auto head = read_(std::span(page_.data() + 1, 26));
    if (!head) return fail(head.error());
    if (!*head) return fail("the file ends inside the Ogg page at byte " + std::to_string(at));
    if (std::memcmp(page_.data(), "OggS", 4) != 0)
        return fail("no Ogg page starts at byte " + std::to_string(at));
    if (page_[4] != 0)
        return fail("the Ogg page at byte " + std::to_string(at) + " has the unknown version " +
                    std::to_string(page_[4]));
    const std::size_t nseg = page_[26];
    page_.resize(27 + nseg);
    if (nseg > 0) {
        auto lacing = read_(std::span(page_.data() + 27, nseg));
        if (!lacing) return fail(lacing.error());
        if (!*lacing) return fail("the file ends inside the Ogg page at byte " + std::to_string(at));
    }
    std::size_t body = 0;
    for (std::size_t i = 0; i < nseg; ++i) body += page_[27 + i];
    page_.resize(27 + nseg + body);
    if (body > 0) {
        auto b = read_(std::span(page_.data() + 27 + nseg, body));
        if (!b) return fail(b.error());
        if (!*b) return fail("the file ends inside the Ogg page at byte " + std::to_string(at));
    }
    offset_ += page_.size();
    if (verify_) {
        std::uint32_t stored;
        std::memcpy(&stored, page_.data() + 22, 4);  // little endian on every platform we build for
        if (ogg_page_crc(page_) != stored)
            return fail("the Ogg page at byte " + std::to_string(at) + " fails its checksum");
    }
    // One stream, page after page, to its end: a page of another stream, a page again or a page
    // after the end means the file holds more than the stream read so far, so reading stops there
    // with the reason rather than judge the piece on a part of its sound.
    std::uint32_t serial, sequence;
    std::memcpy(&serial, page_.data() + 14, 4);
    std::memcpy(&sequence, page_.data() + 18, 4);
    if (stream_ended_) return fail("the Ogg page at byte " + std::to_string(at) + " comes after the end of the stream");
    if (!have_serial_) {
        have_serial_ = true;
        serial_ = serial;
    } else if (serial != serial_) {
        return fail("the Ogg page at byte " + std::to_string(at) + " belongs to another stream");
    } else if (sequence <= sequence_) {
        return fail("the Ogg page at byte " + std::to_string(at) + " repeats page " + std::to_string(sequence) +
                    " of the stream");
    }
    sequence_ = sequence;
    seg_count_ = nseg;
    seg_at_ = 0;
    body_at_ = 27 + nseg;
    page_ends_stream_ = (page_[5] & 0x04) != 0;
    const bool continued = (page_[5] & 0x01) != 0;
    if (continued && !packet_open_) {
        // The rest of a packet whose start we never saw: pass over it.
        while (seg_at_ < seg_count_) {
            const std::uint8_t len = page_[27 + seg_at_++];
            body_at_ += len;
            if (len < 255) break;
        }
    } else if (!continued && packet_open_) {
        packet_.clear();  // the packet's rest never came
        packet_open_ = false;
    }
    return true;
}

OggPacketReader::Next OggPacketReader::next() {
    Next out;
    if (!failed_.empty()) {
        out.kind = Kind::kError;
        out.error = failed_;
        return out;
    }
    if (!packet_open_) packet_.clear();
    for (;;) {
        if (ended_) {
            out.kind = Kind::kEnd;
            return out;
        }
        if (seg_at_ < seg_count_) {
            const std::uint8_t len = page_[27 + seg_at_++];
            if (packet_.size() + len > kMaxPacket) {
                failed_ = "a packet at byte " + std::to_string(offset_) + " is longer than " +
                          std::to_string(kMaxPacket) + " bytes";
                out.kind = Kind::kError;
                out.error = failed_;
                return out;
            }
            packet_.insert(packet_.end(), page_.begin() + static_cast<long>(body_at_),
                           page_.begin() + static_cast<long>(body_at_ + len));
            body_at_ += len;
            if (len < 255) {
                packet_open_ = false;
                out.kind = Kind::kPacket;
                out.packet = packet_;
                std::memcpy(&out.granule, page_.data() + 6, 8);  // little endian, as the page stores it
                return out;
            }
            packet_open_ = true;
            continue;
        }
        if (page_ends_stream_) {
            // The stream's last page: the file must end with it.
            page_ends_stream_ = false;
            stream_ended_ = true;
        }
        auto page = read_page();
        if (!page) {
            failed_ = page.error();
            out.kind = Kind::kError;
            out.error = failed_;
            return out;
        }
        if (!*page) ended_ = true;  // a packet left open at the end is dropped
    }
}

OggPacketReader open_scan_reader(BufferedFileReader& file, bool verify_checksums) {
    return OggPacketReader([&file](std::span<std::uint8_t> out) { return file.read_exact(out); }, verify_checksums);
}

}  // namespace mivo::capture
