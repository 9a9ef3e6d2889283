/*
 * Builds the two Ogg/Opus header packets byte by byte, so that their layout depends on neither
 * struct padding nor the machine's byte order.
 */
#include "codec/ogg_opus/opus_headers.hpp"

#include <string_view>

namespace mivo::codec {
namespace {

// Low byte first: 48 000 (0xBB80) in 4 bytes becomes 80 BB 00 00.
void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_text(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

std::vector<std::uint8_t> opus_head_packet(int channels, std::uint32_t input_rate, std::uint16_t pre_skip) {
    std::vector<std::uint8_t> p;
    append_text(p, "OpusHead");
    p.push_back(1);  // version
    p.push_back(static_cast<std::uint8_t>(channels));
    append_le(p, pre_skip, 2);
    append_le(p, input_rate, 4);
    append_le(p, 0, 2);  // output gain
    // Family 0 covers mono and stereo and has no mapping table, so the packet ends here.
    p.push_back(0);      // channel mapping family
    return p;
}

std::vector<std::uint8_t> opus_tags_packet() {
    std::vector<std::uint8_t> p;
    append_text(p, "OpusTags");
    // The vendor text's length; it must match the text appended next.
    append_le(p, 4, 4);
    append_text(p, "mivo");
    append_le(p, 0, 4);  // no user comments
    return p;
}

}  // namespace mivo::codec
