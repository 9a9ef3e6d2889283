// Reads how long an Ogg/Opus recording is from its last usable page, as a recording that is still
// being written (or was cut off by a crash) must be read: the file may end anywhere inside a page.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/runtime/result.hpp"

namespace mivo::codec {

inline constexpr std::size_t kOggTailBytes = 131072;  // how much of a file's end is searched

struct OggTail {
    double duration_sec = 0;   // the page's granule position ÷ 48 000
    bool end_of_stream = false;  // the page carries the end-of-stream bit
    std::uint64_t granule = 0;
};

// Searches bytes backwards for the last usable page ("OggS", version 0, header, segment table and body
// complete inside bytes, CRC correct) whose granule position is not negative. Usable pages with a
// negative granule position and places that are no usable page are passed over.
std::optional<OggTail> find_last_ogg_page(std::span<const std::uint8_t> bytes);

// Reads the file's last 128 KiB (all of a smaller file) and searches it as above. Gives nothing when no
// such page is there, and the system's text when opening, measuring, positioning or reading fails.
Result<std::optional<OggTail>> ogg_tail_duration(const std::filesystem::path& path);

// The duration in seconds from ogg_tail_duration; nothing when the file has no usable page or cannot be
// read (the error is dropped).
std::optional<double> ogg_duration_or_none(const std::filesystem::path& path);

}  // namespace mivo::codec
