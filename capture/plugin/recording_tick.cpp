/*
 * Bundles the open recording's parts with the state's clock and environment hooks into one context
 * for the status tick. The capture goes in only as a flag, so the tick also runs without one.
 */
#include "capture/plugin/recording_tick.hpp"

namespace mivo::capture::plugin {

status::StatusTick run_recording_tick(CaptureState& state, OpenRecording& rec, bool keep_levels) {
    status::TickContext ctx{rec.session,
                            *rec.mixer,
                            rec.capture.has_value(),
                            rec.events.get(),
                            rec.probe,
                            state.clock(),
                            state.env.capture_ms,
                            state.env.playing_query,
                            state.env.probe_starter};
    return status::capture_status_tick(ctx, keep_levels);
}

}  // namespace mivo::capture::plugin
