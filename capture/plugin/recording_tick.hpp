// The status tick of the open recording with the plugin's clock, probe and capture clock.
#pragma once
#include "capture/plugin/capture_state.hpp"
#include "capture/status/status_tick.hpp"

namespace mivo::capture::plugin {

// Runs the tick on a recording that the caller holds (under the capture lock, or taken out by the stop).
status::StatusTick run_recording_tick(CaptureState& state, OpenRecording& rec, bool keep_levels);

}  // namespace mivo::capture::plugin
