// What an Ogg/Opus piece says of itself, held against what it holds. A piece whose header or pages
// contradict what its packets decode to is damaged even when every page's checksum is right: its
// OpusHead must describe a stream the scan's stereo decoder reads as written, and the granule
// position of every page that ends a packet must be the samples decoded up to that packet (the
// stream's last page may trim its own audio, never add to it or go back). Each fault is one sentence
// in the words of the reader's other faults ("the Ogg page at byte N ...").
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace mivo::capture {

// Why the stream's first packet is not an OpusHead of a stream the scan decodes; empty when it is.
std::string opus_head_fault(std::span<const std::uint8_t> packet);

// Whether the stream's second packet is its OpusTags.
bool is_opus_tags(std::span<const std::uint8_t> packet);

// Seconds of `samples` at 48 kHz, to the millisecond and without the zeros after it ("5.02", "605.0").
std::string claim_seconds_text(std::uint64_t samples);

class GranuleClaims {
public:
    // Called with the first packet that ends on a page, before it is decoded: the page's byte offset
    // and granule position. Empty when the position can be right, else what is wrong (no position, or
    // one before the page before it).
    std::string page_begun(std::uint64_t page_at, std::int64_t granule) const;

    // Called once the last packet that ends on the page has been decoded: also whether the page ends
    // the stream, and the sample frames decoded so far (its own packets included). Empty when the
    // page's position is where its packets end, else what is wrong.
    std::string page_ended(std::uint64_t page_at, std::int64_t granule, bool ends_stream, std::uint64_t frames);

private:
    std::uint64_t before_ = 0;  // the position of the last page that ended a packet
};

}  // namespace mivo::capture
