// The program's log: one line per event on standard error,
//     "[mivo] 2026-12-25T05:27:54.123Z warning capture: a level meter would not open: busy"
// that is "[mivo] ", the time (UTC, milliseconds), the level, the topic, ": " and the message.
// The topic names the part of the program that speaks (the topics MIVO_LOG may name are listed in
// app/log_switch.cpp); the filter (log_filter.hpp, set from MIVO_LOG at start) says which levels of
// which topics are printed.
//
// Any thread may log. A line goes out whole in one write under one lock, so lines of different
// threads never interleave; the sink itself allocates nothing and reads the filter without a lock.
// Nothing secret is ever logged: no token, key, password, dictated text or URL with its query.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/runtime/log_filter.hpp"

namespace mivo {

void log_line(LogLevel level, std::string_view topic, std::string_view message);

inline void log_error(std::string_view topic, std::string_view message) { log_line(LogLevel::error, topic, message); }
inline void log_warning(std::string_view topic, std::string_view message) { log_line(LogLevel::warning, topic, message); }
inline void log_info(std::string_view topic, std::string_view message) { log_line(LogLevel::info, topic, message); }
inline void log_debug(std::string_view topic, std::string_view message) { log_line(LogLevel::debug, topic, message); }

// Whether a line of this level and topic would be printed: a caller whose message costs work to
// make asks first.
bool log_enabled(LogLevel level, std::string_view topic);

// The filter from now on (the default: errors, warnings and info of every topic). Lines being
// written meanwhile are judged by the old filter or the new one.
void set_log_filter(LogFilter filter);

// A line that is no log line but the program's answer to the person, always printed as
// "[mivo] " + text (the browser shell's window addresses, which scripts and tests read).
void announce_line(std::string_view text);

// The log line's text, "\n" included, for a moment in Unix milliseconds: what log_line writes.
std::string format_log_line(std::int64_t unix_ms, LogLevel level, std::string_view topic, std::string_view message);

}  // namespace mivo
