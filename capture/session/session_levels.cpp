/*
 * Backs the mixer's level interface with a LevelTrack: packets are counted into it, totals reads
 * its running sums, and level_track_of finds it again behind the interface pointer, giving null
 * for a null pointer or another counter type.
 */
#include "capture/session/session_levels.hpp"

namespace mivo::capture {

void SessionLevels::count(std::uint64_t position, std::span<const float> samples) {
    track_levels_add(track, position, samples);
}

mix::LevelTotals SessionLevels::totals() const {
    return mix::LevelTotals{track.sum_squares, track.sample_count, track.peak, track.sound_seconds};
}

std::unique_ptr<mix::TrackLevels> make_session_levels() { return std::make_unique<SessionLevels>(); }

LevelTrack* level_track_of(mix::TrackLevels* levels) {
    auto* s = dynamic_cast<SessionLevels*>(levels);
    return s ? &s->track : nullptr;
}

const LevelTrack* level_track_of(const mix::TrackLevels* levels) {
    const auto* s = dynamic_cast<const SessionLevels*>(levels);
    return s ? &s->track : nullptr;
}

}  // namespace mivo::capture
