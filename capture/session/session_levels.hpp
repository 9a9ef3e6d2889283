// Plugs the full level track into the mixer's tracks: the mixer counts every stored packet
// through its TrackLevels interface, and the status, the stop and the rebuild reach the level
// track behind it.
//
//   mixer->tracks[0].levels = make_session_levels();   // at the start of a recording
//   if (LevelTrack* mic = level_track_of(mixer->tracks[0].levels.get())) level_snapshot(*mic);
#pragma once
#include <memory>

#include "capture/mix/track_levels.hpp"
#include "capture/session/track_levels.hpp"

namespace mivo::capture {

class SessionLevels final : public mix::TrackLevels {
public:
    void count(std::uint64_t position, std::span<const float> samples) override;
    mix::LevelTotals totals() const override;

    LevelTrack track;
};

std::unique_ptr<mix::TrackLevels> make_session_levels();

// The level track behind a mixer track's counter; null when the counter is not the session's.
LevelTrack* level_track_of(mix::TrackLevels* levels);
const LevelTrack* level_track_of(const mix::TrackLevels* levels);

}  // namespace mivo::capture
