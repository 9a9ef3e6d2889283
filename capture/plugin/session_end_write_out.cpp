#include "capture/plugin/session_end_write_out.hpp"

#include "capture/audio/capture_halves.hpp"
#include "capture/mix/mixer.hpp"
#include "capture/orphans/held_paths.hpp"
#include "capture/plugin/recorder.hpp"

namespace mivo::capture::plugin {

using namespace std::chrono_literals;

Status write_out_open_recording(CaptureState& state) {
    stop_capture_from_tray(state);
    mix::SharedMixer mixer;
    {
        auto g = state.lock();
        if (g->has_value()) mixer = (*g)->mixer;
    }
    Status written;
    if (mixer) {
        auto m = mixer->lock();
        if (m.poisoned()) return fail("mixer lock was poisoned");
        written = mix::write_out_recording(*m);
    }
    // A stop that took its recording out before this call is finishing the file (sealing it); give it
    // the time it needs, within bounds, before the program goes.
    Clock& clock = state.clock();
    const Nanos until = clock.awake() + kStopUnderWayWait;
    while (!orphans::held_snapshot().empty() && clock.awake() < until) clock.sleep_for(10ms);
    return written;
}

void close_capture_for_exit(CaptureState& state, allday::DayService* days) {
    state.ending.store(true);
    (void)audio::raise_capture_busy();
    if (days) allday::leave_day_at_exit(*days);
}

}  // namespace mivo::capture::plugin
