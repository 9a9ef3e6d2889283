/*
 * Measures ages in milliseconds against one fixed reading of the monotonic clock, so that stamps
 * from the whole process compare directly.
 */
#include "capture/encode/capture_clock.hpp"

namespace mivo::capture {

std::chrono::steady_clock::time_point start_instant() {
    static const std::chrono::steady_clock::time_point instant = std::chrono::steady_clock::now();
    return instant;
}

std::uint64_t capture_clock_ms() {
    // Taken before the present time: the other way round, the first call could measure a negative
    // span.
    const auto start = start_instant();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<double> secs_since_start(std::uint64_t stamp_ms, std::uint64_t now_ms) {
    if (stamp_ms == 0) return std::nullopt;
    // The unsigned difference would wrap for a stamp ahead of now.
    const std::uint64_t age = now_ms > stamp_ms ? now_ms - stamp_ms : 0;
    return static_cast<double>(age) / 1000.0;
}

std::optional<double> secs_since_start(std::uint64_t stamp_ms) {
    if (stamp_ms == 0) return std::nullopt;
    return secs_since_start(stamp_ms, capture_clock_ms());
}

}  // namespace mivo::capture
