// Decoding of the embedded files' Brotli streams.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace mivo::shell {

// The decoded bytes of one complete Brotli stream, or nothing when it is truncated or malformed.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream);

}  // namespace mivo::shell
