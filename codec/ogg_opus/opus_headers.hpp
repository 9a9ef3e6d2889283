// The two header packets that open every Ogg/Opus stream we write (RFC 7845, section 5): the
// identification header (OpusHead, 19 bytes, mapping family 0) and the comment header (OpusTags,
// 20 bytes: vendor "mivo", no comments).
//
// The pre-skip differs between our two writers on purpose. Meeting recordings and all-day pieces keep
// 0, as the program's recording file format fixes their header bytes. Kept dictation audio takes the
// encoder's lookahead (in 48 kHz samples), so that a player drops the encoder's delay.
#pragma once
#include <cstdint>
#include <vector>

namespace mivo::codec {

// OpusHead for `channels` channels of audio sampled at `input_rate` Hz; `pre_skip` is counted in
// samples at 48 kHz.
std::vector<std::uint8_t> opus_head_packet(int channels, std::uint32_t input_rate, std::uint16_t pre_skip);
std::vector<std::uint8_t> opus_tags_packet();

}  // namespace mivo::codec
