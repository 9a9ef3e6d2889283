/*
 * Packs packets into Ogg pages and numbers them. append_packet() cuts a packet into pieces of at
 * most 255 bytes, collecting their lengths in lacing_ and their bytes in body_, until write_page()
 * builds a page from both and hands it to the outbox. The granule position, sequence number and
 * continuation flag carry over between calls, so packets must be appended in stream order.
 */
#include "codec/ogg_opus/ogg_page_stream.hpp"

#include <algorithm>

#include "codec/ogg_opus/ogg_crc.hpp"

namespace mivo::codec {
namespace {

void put_le(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<std::uint8_t> build_ogg_page(std::uint8_t header_type, std::uint64_t granule, std::uint32_t serial,
                                         std::uint32_t sequence, std::span<const std::uint8_t> lacing,
                                         std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> page(27 + lacing.size() + body.size());
    page[0] = 'O';
    page[1] = 'g';
    page[2] = 'g';
    page[3] = 'S';
    page[4] = 0;
    page[5] = header_type;
    put_le(page, 6, granule, 8);
    put_le(page, 14, serial, 4);
    put_le(page, 18, sequence, 4);
    put_le(page, 22, 0, 4);
    // The count has one byte in the header, so a page takes at most 255 lacing values.
    page[26] = static_cast<std::uint8_t>(lacing.size());
    std::copy(lacing.begin(), lacing.end(), page.begin() + 27);
    std::copy(body.begin(), body.end(), page.begin() + 27 + static_cast<std::ptrdiff_t>(lacing.size()));
    // Filled in last, because the checksum covers the header, the lacing values and the body.
    put_le(page, 22, ogg_page_crc(page), 4);
    return page;
}

OggPageStream::OggPageStream(std::unique_ptr<ByteSink> sink, std::uint32_t serial, std::size_t buffer_capacity)
    : out_(std::move(sink), buffer_capacity), serial_(serial) {}

Status OggPageStream::write_page(bool last) {
    std::uint8_t type = 0;
    if (continued_) type |= kOggContinued;
    if (first_page_) type |= kOggFirstPage;
    if (last) type |= kOggLastPage;
    auto page = build_ogg_page(type, granule_, serial_, sequence_,
                               std::span<const std::uint8_t>(lacing_.data(), lacing_count_), body_);
    // Counted even if put() then fails: that page waits under its number, and the next one needs
    // its own.
    ++sequence_;
    first_page_ = false;
    lacing_count_ = 0;
    body_.clear();
    const std::uint64_t granule = granule_;
    granule_ = kNoGranule;
    return out_.put(page, granule);
}

Status OggPageStream::append_packet(std::span<const std::uint8_t> packet, std::uint64_t granule, End end) {
    // A value below 255 ends a packet, so a size divisible by 255 needs a closing 0: 510 bytes
    // give 255, 255, 0, and an empty packet gives a single 0.
    const std::size_t values = packet.size() / 255 + 1;
    std::size_t offset = 0;
    Status status;
    auto keep = [&status](Status s) {
        // The first failure is the one returned; the loop goes on, so the whole packet gets onto
        // pages.
        if (!s && status) status = std::move(s);
    };
    for (std::size_t i = 0; i < values; ++i) {
        const bool final_value = i + 1 == values;
        const std::size_t length = final_value ? packet.size() % 255 : 255;
        body_.insert(body_.end(), packet.begin() + static_cast<std::ptrdiff_t>(offset),
                     packet.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
        lacing_[lacing_count_++] = static_cast<std::uint8_t>(length);
        // Set only where the packet ends, so a page filled entirely by the middle of a packet
        // keeps kNoGranule.
        if (final_value) granule_ = granule;
        if (lacing_count_ < 255) continue;
        // The page is full. When the stream's last packet ends right here, the final write below
        // carries the last-page bit instead.
        if (final_value && end == End::kStream) break;
        keep(write_page(false));
        continued_ = !final_value;
    }
    if (end == End::kStream) {
        keep(write_page(true));
        continued_ = false;
    } else if (end == End::kPage && lacing_count_ > 0) {
        // Skipped when the packet's last value was the 255th: the loop has written that page
        // already, and an empty one would follow.
        keep(write_page(false));
        continued_ = false;
    }
    return status;
}

}  // namespace mivo::codec
