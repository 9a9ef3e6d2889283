/*
 * Computes the Ogg page checksum a byte at a time from a 256-entry table built at compile time,
 * summing a page in three runs that hand one running value on.
 */
#include "codec/ogg_opus/ogg_crc.hpp"

#include <array>

namespace mivo::codec {
namespace {

constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        // The index starts in the top 8 bits because this CRC works from the highest bit down.
        std::uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
        table[i] = r;
    }
    return table;
}

constexpr auto kTable = make_table();

}  // namespace

std::uint32_t ogg_crc_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) crc = (crc << 8) ^ kTable[((crc >> 24) & 0xFFu) ^ b];
    return crc;
}

std::uint32_t ogg_page_crc(std::span<const std::uint8_t> page) {
    static constexpr std::uint8_t kZeros[4] = {0, 0, 0, 0};
    std::uint32_t crc = ogg_crc_update(0, page.first(22));
    crc = ogg_crc_update(crc, kZeros);
    return ogg_crc_update(crc, page.subspan(26));
}

}  // namespace mivo::codec
