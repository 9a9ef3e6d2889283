// Timekeeping of a recording: running and paused intervals, the recorded time (wall time without
// pauses and without machine sleeps of 30 s or more), the sleep check and the halves' ages.
#pragma once
#include <optional>

#include "capture/session/recording_session.hpp"

namespace mivo::capture {

// One reading for the sleep check: the instant and the awake time taken with it.
// `awake_secs` is absent when awake time could not be read trustworthily.
struct AwakeReading {
    Instant now{};
    std::optional<double> awake_secs;
};

// Reads awake time, the instant, and awake time again; a bracket no wider than 0.05 s gives a
// valid reading (the mean of both awake reads). Up to three tries; after three wide brackets the
// reading is not valid and `now` is a fresh instant.
AwakeReading read_awake_bracketed(const Clock& clock);

// A new awake clock from one reading taken at `now`; totals 0.
AwakeClock awake_clock_now(Instant now, std::optional<double> awake_secs);
AwakeClock awake_clock_now(Instant now, const Clock& clock);

// Recorded wall-clock seconds: closed running time plus the open interval, minus counted sleep,
// floored at 0.
double session_elapsed_secs(const RecordingSession& s, Instant now);

// Running -> paused. Only a running session pauses; otherwise nothing changes and it gives false.
bool session_pause(RecordingSession& s, Instant now);
// Paused -> running. Only a paused session that is neither pending stop nor closed resumes;
// otherwise nothing changes and it gives false.
bool session_resume(RecordingSession& s, Instant now);

// The sleep check on a given reading. Counts a sleep of 30 s or more that fell into recording
// time, moves the progress instants past it and logs it.
void machine_sleep_seconds(RecordingSession& s, const AwakeReading& reading);
void machine_sleep_seconds(RecordingSession& s, const Clock& clock);

// End of the recording: sleep check, both intervals closed, open down episodes kept as still
// down, accounting closed. A second call finds nothing open.
void session_stop_accounting(RecordingSession& s, const AwakeReading& reading);
void session_stop_accounting(RecordingSession& s, const Clock& clock);

// Seconds since each half last delivered more samples.
struct HalfAges {
    double mic = 0.0;
    double sys = 0.0;
};
HalfAges session_ages(const RecordingSession& s, Instant now);

}  // namespace mivo::capture
