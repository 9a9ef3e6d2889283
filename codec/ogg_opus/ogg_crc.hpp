// The Ogg page checksum: CRC-32 with polynomial 0x04C11DB7, initial value 0, no bit reflection and
// no final inversion, taken over the whole page with its four checksum bytes counted as zeroes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace mivo::codec {

// Continues a running Ogg CRC over more bytes (start with crc = 0).
std::uint32_t ogg_crc_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// The checksum of a complete page: the bytes at offsets 22..25 are taken as zero whatever they hold.
// The page must be at least 27 bytes long.
std::uint32_t ogg_page_crc(std::span<const std::uint8_t> page);

}  // namespace mivo::codec
