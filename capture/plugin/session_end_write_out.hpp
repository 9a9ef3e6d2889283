// The end of the desktop session (the login manager's news that the machine shuts down or that this
// session is gone, or a signal that ends the program) with a recording open: the recording, a meeting
// or the all-day piece being written, stops taking audio and everything it holds goes to the file.
// The file is left as a recording that the end of the session interrupted: not closed with the
// end-of-stream mark, and its last-words note keeps its entries (no "stop"), so the next run lists it
// as left over and explains how it ended. Only the tail that used to be lost is on the disk now.
#pragma once
#include <chrono>

#include "capture/allday/day_worker.hpp"
#include "capture/plugin/capture_state.hpp"
#include "core/runtime/result.hpp"

namespace mivo::capture::plugin {

// How long the write-out waits for a stop already under way to finish its file.
inline constexpr std::chrono::milliseconds kStopUnderWayWait{1000};

// Halts the open recording as the tray's stop does (its audio stops at once and it waits for its
// stop), then mixes, encodes and writes out everything its halves delivered. Waits (bounded) for a stop
// that is already finishing a file. Nothing to do when no recording is open or it was written out
// already; the failure of the write is the answer (and is kept in the recording's status).
Status write_out_open_recording(CaptureState& state);

// The program is about to end: no recording may start any more, a stop that comes now is refused,
// and the all-day worker leaves the running day alone (when `days` is given).
void close_capture_for_exit(CaptureState& state, allday::DayService* days);

}  // namespace mivo::capture::plugin
