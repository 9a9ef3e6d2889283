// Which log lines are printed: a level for each topic, and one for the topics not named.
// Read from a setting such as "capture:debug,*:warning" (the MIVO_LOG switch); pure, no state.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/result.hpp"

namespace mivo {

// From the most to the least severe. A topic set to a level prints that level and the ones above it;
// errors are printed whatever the setting says.
enum class LogLevel : std::uint8_t { error, warning, info, debug };

// "error", "warning", "info", "debug".
std::string_view log_level_name(LogLevel level);

struct LogFilter {
    LogLevel fallback = LogLevel::info;                         // "*": every topic not named
    std::vector<std::pair<std::string, LogLevel>> topics;       // named topics, each once

    LogLevel level_of(std::string_view topic) const;
    bool passes(LogLevel level, std::string_view topic) const;
};

// The setting: entries split by commas, each "topic:level", "*:level" or a bare "level" (the same as
// "*:level"); spaces around an entry or its parts are left aside. A topic named twice, or "*" given
// twice, takes its last level; a named topic's level holds whatever "*" says, in any order. A setting
// that is empty, or holds an empty entry, a level that is none of the four, or a topic that is not in
// `known`, is refused whole with a sentence that names the entry (in double quotes), and nothing of it
// is taken.
Result<LogFilter> parse_log_filter(std::string_view setting, std::span<const std::string_view> known);

}  // namespace mivo
