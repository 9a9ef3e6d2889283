/*
 * Turns the instant of each newly told cue into a 48 kHz position on the system half's track,
 * queues it with the canceller, then hands the canceller the samples it may change.
 */
#include "capture/mix/cue_taker.hpp"

#include <algorithm>
#include <cmath>

#include "capture/mix/mixer.hpp"

namespace mivo::mix {

void take_cues_out(Mixer& m) {
    if (!m.cues || !m.clock_origin) return;
    const std::size_t h = capture::half_index(capture::Half::system);
    for (CuePlayed& told : m.cues->board().take()) {
        // Where the half's packets heard at that instant are placed (push_half_audio's sum).
        const double r = told.at - *m.clock_origin - m.clock_offset - m.glue_shift[h];
        const double f = r * kRate + static_cast<double>(m.placements[h].shift);
        // Drops this cue alone when its position is NaN, infinite or too large, which keeps
        // llround's result within 64 bits.
        if (!std::isfinite(f) || std::abs(f) > 1e15) continue;
        m.cues->canceller().expect(std::move(told.cue), static_cast<std::int64_t>(std::llround(f)));
    }
    if (m.cues->canceller().pending() == 0) return;
    Track& t = m.tracks[h];
    const std::uint64_t first = std::max(m.written, t.start());
    m.cues->canceller().take_out(first, t.samples_from(first));
}

}  // namespace mivo::mix
