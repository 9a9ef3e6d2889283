/*
 * Keeps a recording's time: pause and resume switch between a running and a paused interval, and a
 * closed interval is added to its total. The sleep check compares boot time with awake time since
 * the previous check; what it counts is taken off the recorded time and added to the progress
 * instants, so the sleep does not look like a stall. Each check becomes the baseline of the next.
 * Stopping runs a last check, closes what is open and bars any later resume.
 */
#include "capture/session/session_accounting.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "capture/session/capture_log.hpp"
#include "capture/session/down_episodes.hpp"
#include "capture/session/fixed_decimals.hpp"

namespace mivo::capture {

namespace {

constexpr double kWidestBracketSecs = 0.05;
constexpr int kBracketTries = 3;
constexpr double kShortestCountedSleepSecs = 30.0;

double to_secs(Nanos n) { return std::chrono::duration<double>(n).count(); }

// `at` moved forward by `secs`, but never past `now`; an addition that does not fit gives `now`.
Instant move_forward(Instant at, double secs, Instant now) {
    const double limit = static_cast<double>(std::numeric_limits<Nanos::rep>::max());
    const double add_ns = secs * 1e9;
    // The negated comparison also catches NaN, which would otherwise reach the integer cast below.
    if (!(add_ns >= 0.0)) return std::min(at, now);
    // The cast is undefined for values that do not fit, so they have to leave here.
    if (add_ns >= limit) return now;
    const auto add = static_cast<Nanos::rep>(add_ns);
    if (at.count() > std::numeric_limits<Nanos::rep>::max() - add) return now;
    return std::min(at + Nanos(add), now);
}

double open_running(const RecordingSession& s, Instant now) {
    return s.running_since ? secs_since(now, *s.running_since) : 0.0;
}

void close_intervals(RecordingSession& s, Instant now) {
    if (s.running_since) {
        s.running_secs += secs_since(now, *s.running_since);
        s.running_since.reset();
    }
    if (s.paused_since) {
        s.paused_secs += secs_since(now, *s.paused_since);
        s.paused_since.reset();
    }
}

}  // namespace

AwakeReading read_awake_bracketed(const Clock& clock) {
    Instant now{};
    for (int attempt = 0; attempt < kBracketTries; ++attempt) {
        const Nanos a = clock.awake();
        now = clock.boot();
        const Nanos b = clock.awake();
        // A thread held up between the reads would pair an awake time with an instant from another
        // moment; a narrow bracket keeps the mean within 0.025 s of both awake reads.
        if (to_secs(b - a) <= kWidestBracketSecs) {
            return AwakeReading{now, (to_secs(a) + to_secs(b)) / 2.0};
        }
    }
    return AwakeReading{clock.boot(), std::nullopt};
}

AwakeClock awake_clock_now(Instant now, std::optional<double> awake_secs) {
    AwakeClock c;
    c.valid = awake_secs.has_value();
    c.awake_secs = awake_secs.value_or(0.0);
    c.taken_at = now;
    return c;
}

AwakeClock awake_clock_now(Instant now, const Clock& clock) {
    return awake_clock_now(now, to_secs(clock.awake()));
}

double session_elapsed_secs(const RecordingSession& s, Instant now) {
    // Sleep comes off only once a check has counted it, so between a wake-up and the next check
    // the result still includes it.
    const double e = s.running_secs + open_running(s, now) - s.awake.slept_secs;
    return e > 0.0 ? e : 0.0;
}

bool session_pause(RecordingSession& s, Instant now) {
    // A second pause would lose the open paused interval; after stop nothing is open to pause.
    if (!s.running_since) return false;
    s.running_secs += secs_since(now, *s.running_since);
    s.running_since.reset();
    if (s.pauses < std::numeric_limits<std::uint32_t>::max()) ++s.pauses;
    s.paused_since = now;
    return true;
}

bool session_resume(RecordingSession& s, Instant now) {
    // A resume while running would drop the open running interval; a stopped session stays closed.
    if (s.running_since || s.pending_stop || s.accounting_closed) return false;
    if (s.paused_since) {
        s.paused_secs += secs_since(now, *s.paused_since);
        s.paused_since.reset();
    }
    s.running_since = now;
    return true;
}

void machine_sleep_seconds(RecordingSession& s, const AwakeReading& reading) {
    const Instant now = reading.now;
    AwakeClock& c = s.awake;
    const double run = open_running(s, now);
    const double dt = secs_since(now, c.taken_at);

    double slept = 0.0;
    if (c.valid && reading.awake_secs) {
        // Boot time that awake time did not follow is sleep: 100 s of boot time with 40 s of awake
        // time gives 60 s.
        slept = std::max(0.0, dt - (*reading.awake_secs - c.awake_secs));
    }

    const double previous_recorded = c.recorded_at_check;
    // The baseline moves even when the reading is not valid; the next check then counts nothing
    // but sets a usable baseline again.
    c.taken_at = now;
    c.valid = reading.awake_secs.has_value();
    c.awake_secs = reading.awake_secs.value_or(0.0);
    c.recorded_at_check = s.running_secs + run;

    // Only sleep that fell into recording time counts.
    slept = std::min(slept, std::max(0.0, s.running_secs + run - previous_recorded));
    // The limit applies after the cap: 60 s of sleep with only 20 s of recording since the last
    // check counts as nothing, and the 20 s are not carried over.
    if (slept < kShortestCountedSleepSecs) slept = 0.0;
    if (!(slept > 0.0)) return;

    c.slept_secs += slept;
    if (c.sleeps < std::numeric_limits<std::uint32_t>::max()) ++c.sleeps;
    // Without this shift the halves' ages would include the sleep: 10 s without samples before a
    // 60 s sleep would read as 70 s instead of 10 s.
    s.last_progress_at = move_forward(s.last_progress_at, slept, now);
    s.mic_advanced_at = move_forward(s.mic_advanced_at, slept, now);
    s.sys_advanced_at = move_forward(s.sys_advanced_at, slept, now);
    capture_log(LogLevel::info, "the machine was asleep for " + fixed_decimals(slept, 0) + "s; that is not lost audio");
}

void machine_sleep_seconds(RecordingSession& s, const Clock& clock) {
    machine_sleep_seconds(s, read_awake_bracketed(clock));
}

void session_stop_accounting(RecordingSession& s, const AwakeReading& reading) {
    // On a second call the recorded total has not grown since the last check, so no more sleep is
    // counted.
    machine_sleep_seconds(s, reading);
    close_intervals(s, reading.now);
    session_keep_episodes_at_stop(s, reading.now);
    s.accounting_closed = true;
}

void session_stop_accounting(RecordingSession& s, const Clock& clock) {
    session_stop_accounting(s, read_awake_bracketed(clock));
}

HalfAges session_ages(const RecordingSession& s, Instant now) {
    return HalfAges{secs_since(now, s.mic_advanced_at), secs_since(now, s.sys_advanced_at)};
}

}  // namespace mivo::capture
