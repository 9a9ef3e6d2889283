// Compresses one file into one complete Brotli stream (quality 11, 4 MiB window).
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/runtime/result.hpp"

namespace mivo::ui {

Result<std::vector<std::uint8_t>> brotli_encode(std::span<const std::uint8_t> bytes);

}  // namespace mivo::ui
