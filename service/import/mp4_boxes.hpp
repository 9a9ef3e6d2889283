// The boxes of an MP4 or QuickTime file: a box's header, the boxes of a byte range (strictly, where a
// range must be whole, or as a player takes them), and a box made from its type and payload.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::service {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using BoxType = std::array<std::uint8_t, 4>;

// The failure text of a table or a box that its range cuts short.
inline constexpr std::string_view kEndsEarly = "a table ends early";

// One box of a byte range; positions count from the start of that range.
struct BoxSpan {
    std::uint64_t box_start = 0;
    std::uint64_t box_size = 0;
    std::uint64_t payload_start = 0;
    std::uint64_t payload_size = 0;
    BoxType type{};
    // The box claimed more than its parent holds and was taken as ending where the parent ends.
    bool cut = false;

    bool is(std::string_view t) const;
    ByteView payload(ByteView range) const;
    ByteView whole(ByteView range) const;
};

// The first box of the list with this type, or null.
const BoxSpan* first_of(const std::vector<BoxSpan>& list, std::string_view type);

// The bytes of one box with an 8-byte header.
Bytes make_box(std::string_view type, ByteView payload);

// The boxes of a range that must be whole (a sample description and what it holds): a box that
// claims more than the range holds is a fault.
std::expected<std::vector<BoxSpan>, std::string> split_boxes(ByteView range);
// The boxes of a container as a reader that plays the file takes them: a box that claims more than
// the range holds ends where the range ends (marked `cut`), a size of 0 means the rest of the range,
// and a box smaller than its own header, or a header cut by the range's end, ends the list there.
std::vector<BoxSpan> split_boxes_leniently(ByteView range);

// How a failure text names a box: "the `moov` box" when its type is letters, digits and spaces, as
// every box type a reader acts on is; else "a box whose type is not printable" (a NUL, a control
// character, a byte of another code, a stray sign): never a raw or escaped byte of the file in a text.
std::string box_named(const BoxType& type);

}  // namespace mivo::service
