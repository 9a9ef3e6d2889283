// A file the person picked: its path as text, and whether it is small (under 4096 bytes).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/runtime/result.hpp"

namespace mivo::app {

inline constexpr std::uint64_t kSmallFileBytes = 4096;

// A chosen path as text: UTF-16 units that form no character become U+FFFD, one per unpaired unit.
std::optional<std::string> picked_path_text(const std::optional<std::u16string>& path);

// True when the size query succeeded and the file is smaller than 4096 bytes.
bool is_small_file(const Result<std::uint64_t>& size);

}  // namespace mivo::app
