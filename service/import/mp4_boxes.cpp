/*
 * Splits a byte range into the boxes lying back to back in it and builds single boxes. Both
 * splitters read each header through box_header_at and differ in how they treat a size that does
 * not fit: one fails with a text, the other shortens the box or stops. The spans hold positions,
 * not bytes, so payload and whole must be given the same range that was split.
 */
#include "service/import/mp4_boxes.hpp"

#include "service/import/big_endian.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace mivo::service {

bool BoxSpan::is(std::string_view t) const {
    return t.size() == 4 && std::memcmp(type.data(), t.data(), 4) == 0;
}
ByteView BoxSpan::payload(ByteView range) const {
    return range.subspan(static_cast<std::size_t>(payload_start), static_cast<std::size_t>(payload_size));
}
// For a `cut` box the header bytes in here still state the size it claimed, not the shortened
// box_size.
ByteView BoxSpan::whole(ByteView range) const {
    return range.subspan(static_cast<std::size_t>(box_start), static_cast<std::size_t>(box_size));
}

const BoxSpan* first_of(const std::vector<BoxSpan>& list, std::string_view type) {
    for (const BoxSpan& b : list)
        if (b.is(type)) return &b;
    return nullptr;
}

// `type` must have at least four characters, and the payload plus 8 must fit in 32 bits.
Bytes make_box(std::string_view type, ByteView payload) {
    Bytes out;
    out.reserve(payload.size() + 8);
    put32(out, static_cast<std::uint32_t>(payload.size() + 8));
    out.insert(out.end(), type.begin(), type.begin() + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::string box_named(const BoxType& t) {
    const bool named = std::all_of(t.begin(), t.end(), [](std::uint8_t b) {
        return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == ' ';
    });
    if (!named) return "a box whose type is not printable";
    return "the `" + std::string(t.begin(), t.end()) + "` box";
}

namespace {

// The box whose header starts at o, with the size it claims (0: the rest of the range) and its
// payload's start; nothing when the range ends inside its header. Sizes are not checked here.
std::optional<BoxSpan> box_header_at(ByteView range, std::uint64_t o) {
    const std::uint64_t len = range.size();
    BoxSpan b;
    b.box_start = o;
    // Both callers make sure that 8 bytes are left at o before this read.
    std::uint64_t size = be32(range, static_cast<std::size_t>(o));
    std::copy_n(range.begin() + static_cast<std::ptrdiff_t>(o + 4), 4, b.type.begin());
    std::uint64_t header = 8;
    if (size == 0) {
        size = len - o;
    } else if (size == 1) {
        if (len - o < 16) return std::nullopt;
        size = be64(range, static_cast<std::size_t>(o + 8));
        header = 16;
    }
    b.box_size = size;
    b.payload_start = o + header;
    return b;
}

}  // namespace

std::expected<std::vector<BoxSpan>, std::string> split_boxes(ByteView range) {
    std::vector<BoxSpan> spans;
    const std::uint64_t len = range.size();
    std::uint64_t o = 0;
    while (len - o >= 8) {
        std::optional<BoxSpan> b = box_header_at(range, o);
        if (!b) return std::unexpected(std::string(kEndsEarly));
        const std::uint64_t header = b->payload_start - o;
        std::uint64_t end = 0;
        // A 64-bit size near the maximum would wrap o + size round to a small end, hence the
        // checked addition. A size below the header would make the payload size underflow.
        if (b->box_size < header || __builtin_add_overflow(o, b->box_size, &end) || end > len)
            return std::unexpected(box_named(b->type) + " claims more than it holds");
        b->payload_size = b->box_size - header;
        spans.push_back(*b);
        o = end;
    }
    // Fewer than 8 bytes left over at the end are passed over without a failure.
    return spans;
}

std::vector<BoxSpan> split_boxes_leniently(ByteView range) {
    std::vector<BoxSpan> spans;
    const std::uint64_t len = range.size();
    std::uint64_t o = 0;
    while (len - o >= 8) {
        std::optional<BoxSpan> b = box_header_at(range, o);
        if (!b) break;
        const std::uint64_t header = b->payload_start - o;
        if (b->box_size < header) break;
        // Compared with what is left, so nothing can overflow. At o = 40 in a range of 100, a box
        // claiming 200 becomes 60 long, and its 8-byte header leaves a payload of 52.
        if (b->box_size > len - o) {
            b->box_size = len - o;
            b->cut = true;
        }
        b->payload_size = b->box_size - header;
        spans.push_back(*b);
        o += b->box_size;
    }
    return spans;
}

}  // namespace mivo::service
