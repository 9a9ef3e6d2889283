// Small Ogg files for the scan tests: pages with a chosen granule position and flags, CRC correct.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "codec/ogg_opus/ogg_crc.hpp"

namespace mivo::testing {

inline std::vector<std::uint8_t> ogg_page(std::int64_t granule, bool end_of_stream, std::uint32_t seq,
                                          std::size_t body_bytes = 100) {
    std::vector<std::uint8_t> p = {'O', 'g', 'g', 'S', 0, static_cast<std::uint8_t>(end_of_stream ? 4 : 0)};
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(granule) >> (8 * i)));
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(0x5A >> i));  // serial
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
    for (int i = 0; i < 4; ++i) p.push_back(0);  // CRC, filled below
    std::vector<std::uint8_t> lacing;
    std::size_t left = body_bytes;
    while (left >= 255) {
        lacing.push_back(255);
        left -= 255;
    }
    lacing.push_back(static_cast<std::uint8_t>(left));
    p.push_back(static_cast<std::uint8_t>(lacing.size()));
    p.insert(p.end(), lacing.begin(), lacing.end());
    for (std::size_t i = 0; i < body_bytes; ++i) p.push_back(static_cast<std::uint8_t>(i * 7));
    const std::uint32_t crc = codec::ogg_page_crc(p);
    for (int i = 0; i < 4; ++i) p[22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
    return p;
}

// A recording of `pages` pages of one second each; the last one ends the stream when sealed; `cut`
// bytes are taken off the end (a crash in the middle of a page).
inline void write_recording(const std::filesystem::path& p, int pages, bool sealed, std::size_t cut = 0) {
    std::vector<std::uint8_t> bytes;
    for (int i = 1; i <= pages; ++i) {
        auto page = ogg_page(48'000LL * i, sealed && i == pages, static_cast<std::uint32_t>(i));
        bytes.insert(bytes.end(), page.begin(), page.end());
    }
    bytes.resize(bytes.size() - std::min(cut, bytes.size()));
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace mivo::testing
