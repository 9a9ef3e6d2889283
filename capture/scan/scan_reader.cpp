#include "capture/scan/scan_reader.hpp"

#include <cstring>

#include "codec/ogg_opus/ogg_crc.hpp"

namespace mivo::capture {

using codec::ogg_page_crc;

namespace {

// "page 4 is missing", "pages 4 to 6 are missing": the pages from `first` up to, not including, `end`.
std::string missing_pages(std::uint32_t first, std::uint32_t end) {
    if (end - first == 1) return "page " + std::to_string(first) + " is missing";
    return "pages " + std::to_string(first) + " to " + std::to_string(end - 1) + " are missing";
}

}  // namespace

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
    // One stream, page after page from its first, to its end: a page of another stream, a page again,
    // a page missing or a page after the end means the file holds other than the stream read so far,
    // so reading stops there with the reason rather than judge the piece on a part of its sound.
    std::uint32_t serial, sequence;
    std::memcpy(&serial, page_.data() + 14, 4);
    std::memcpy(&sequence, page_.data() + 18, 4);
    const std::string page = "the Ogg page at byte " + std::to_string(at);
    if (stream_ended_) return fail(page + " comes after the end of the stream");
    if (!have_serial_) {
        have_serial_ = true;
        serial_ = serial;
        if (sequence != 0) return fail(page + " is page " + std::to_string(sequence) + " of the stream: " + missing_pages(0, sequence));
    } else if (serial != serial_) {
        return fail(page + " belongs to another stream");
    } else if (sequence <= sequence_) {
        return fail(page + " repeats page " + std::to_string(sequence) + " of the stream");
    } else if (sequence != sequence_ + 1) {
        return fail(page + " is page " + std::to_string(sequence) + " of the stream, after page " + std::to_string(sequence_) +
                    ": " + missing_pages(sequence_ + 1, sequence));
    }
    // A packet goes on from one page to the next exactly when the page before left it open.
    const bool continued = (page_[5] & 0x01) != 0;
    if (continued && !packet_open_) return fail(page + " goes on with a packet that no page before it began");
    if (!continued && packet_open_)
        return fail(page + " begins anew while page " + std::to_string(sequence_) + " left a packet open");
    sequence_ = sequence;
    page_at_ = at;
    seg_count_ = nseg;
    seg_at_ = 0;
    body_at_ = 27 + nseg;
    last_end_ = nseg;
    for (std::size_t i = 0; i < nseg; ++i)
        if (page_[27 + i] < 255) last_end_ = i;
    page_ends_stream_ = (page_[5] & 0x04) != 0;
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
                out.page_at = page_at_;
                out.last_on_page = seg_at_ - 1 == last_end_;
                out.ends_stream = page_ends_stream_;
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
        if (!*page) ended_ = true;  // a packet left open at the end of a cut file is dropped
    }
}

OggPacketReader open_scan_reader(BufferedFileReader& file, bool verify_checksums) {
    return OggPacketReader([&file](std::span<std::uint8_t> out) { return file.read_exact(out); }, verify_checksums);
}

}  // namespace mivo::capture
