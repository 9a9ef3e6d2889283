// The capture watchdog: one thread ("mivo-capture-watchdog") that checks the open recording every
// 500 ms (every 100 ms in a recording's first 5 s and while its latest device event is at most 5 s
// old) and rebuilds the capture when the user chose another device, when a half that went down can
// open again (the probe said so), or when the recording stalled (with a back-off). A stall opens
// both halves again; otherwise a half that runs well on its device keeps running, so that its time
// line goes on untouched, and only the other one is opened again. A device choice wakes it at once.
// The rebuild opens the halves without the capture lock held.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "capture/plugin/capture_state.hpp"
#include "capture/plugin/half_probe.hpp"

namespace mivo::capture::plugin {

// Whether the capture must move onto a chosen device (only a live half moves).
bool device_choice_pending(const RecordingSession& s, const records::DeviceChoice& devices);

// The halves a rebuild opens again.
struct HalvesToOpen {
    bool microphone = true;
    bool system = true;
};

// Which halves a rebuild opens again: both after a stall. Otherwise a wanted half that runs (its
// thread came up and noted no failure), is not down and has no device choice waiting keeps running
// and every other wanted half is opened again; both when that would keep no half.
HalvesToOpen halves_to_open(bool stall, const RecordingSession& s, const records::DeviceChoice& devices,
                            bool want_mic, bool want_sys, bool mic_running, bool sys_running);

// Stall back-off: 0 s before the first try, then 2^min(tries - 1, 4) s since the last rebuild.
bool stall_rebuild_due(bool stalled, bool rebuilding, std::uint32_t tries, std::optional<double> since_last_rebuild);

// A refused microphone is not moved or counted as live until a rebuild brings it back.
void drop_refused_mic(RecordingSession& s, records::DeviceChoice& devices);

// The wait before the next check: none (Nanos::max()) while nothing is open, until the next start
// wakes the watchdog through its cell.
Nanos watchdog_wait(CaptureState& state);

// One check of the open recording; whether it rebuilt the capture. A half that went down is
// rebuilt once the probe answered yes for it (or, for the meeting's sound, after it has been down
// long enough to try anyway).
bool run_capture_watchdog(CaptureState& state, ProbeHandle& probe);

// The body of a stall's "mivo-capture-playing" thread: asks which applications play now and writes
// their names into the stall's timeline line, when the recording it was sent for is still open.
void ask_what_is_playing(const std::weak_ptr<CaptureState>& state, std::uint64_t recording_token, std::size_t line);

// Starts the thread; it runs until the process ends. A thread that cannot start is logged.
void start_capture_watchdog(std::shared_ptr<CaptureState> state);

}  // namespace mivo::capture::plugin
