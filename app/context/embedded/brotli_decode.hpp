// Decodes one complete Brotli stream.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mivo::ui {

// The decoded bytes, or nothing when the stream is truncated, malformed or
// followed by stray bytes.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

}  // namespace mivo::ui
