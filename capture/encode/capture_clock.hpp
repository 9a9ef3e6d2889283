// The capture clock: milliseconds since the capture plugin's start instant, one process-wide reading
// of the monotonic clock taken on first use. A stamp of 0 means "never".
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

namespace mivo::capture {

// The first call in the process reads the monotonic clock; every call gives that reading.
std::chrono::steady_clock::time_point start_instant();

// Milliseconds from start_instant() to now.
std::uint64_t capture_clock_ms();

// Seconds from a capture-clock stamp to now: none for the stamp 0, 0 for a stamp that lies ahead.
std::optional<double> secs_since_start(std::uint64_t stamp_ms, std::uint64_t now_ms);
std::optional<double> secs_since_start(std::uint64_t stamp_ms);

}  // namespace mivo::capture
