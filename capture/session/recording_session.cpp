/*
 * Creates the state of a new recording: the running interval and the progress instants begin at
 * the same point, and the chosen and built device ids begin equal.
 */
#include "capture/session/recording_session.hpp"

#include <atomic>
#include <chrono>

#include "capture/session/session_accounting.hpp"

namespace mivo::capture {

double secs_since(Instant now, Instant then) {
    if (now <= then) return 0.0;
    return std::chrono::duration<double>(now - then).count();
}

std::uint64_t next_recording_token() {
    static std::atomic<std::uint64_t> counter{0};
    // fetch_add gives the old value, so the first token is 1; relaxed order is enough because only
    // uniqueness matters.
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

RecordingSession new_recording_session(const SessionStart& start, Instant start_instant, const Clock& clock) {
    RecordingSession s;
    s.running_since = start_instant;
    s.last_progress_at = start_instant;
    s.mic_advanced_at = start_instant;
    s.sys_advanced_at = start_instant;
    s.awake = awake_clock_now(clock.boot(), clock);
    const std::int64_t wall = clock.wall_ms();
    // A negative wall time would wrap to a huge number in the unsigned cast.
    s.started_at_ms = wall > 0 ? static_cast<std::uint64_t>(wall) : 0;
    s.mic_on = start.mic_on;
    s.sys_on = start.sys_on;
    s.split = start.split;
    s.recording_token = next_recording_token();
    s.chosen_mic_uid = start.mic_uid;
    s.chosen_output_uid = start.output_uid;
    s.built_mic_uid = start.mic_uid;
    s.built_output_uid = start.output_uid;
    return s;
}

}  // namespace mivo::capture
