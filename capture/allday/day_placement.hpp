// File housekeeping that follows the plan: the pieces of each closed meeting move out of "pieces" into
// the meeting's own files ("meetings/<id>.ogg", then "meetings/segments/<id>/<k>.ogg"), and silent
// pieces of no meeting are deleted one day after they ended. Problems become the day's faults.
#pragma once
#include <filesystem>

#include "capture/allday/day_store.hpp"

namespace mivo::allday {

inline constexpr double kHeldSec = 86400.0;

// Where position k of meeting `id` lies.
std::filesystem::path meeting_piece_place(const std::filesystem::path& meetings_dir, const std::string& id,
                                          std::size_t k);

// Moves the pieces of every closed meeting not yet placed; writes the journal before and after.
void place_closed_meetings(DayState& days);

// Deletes held silent pieces whose day is up; true when any piece left the plan.
bool remove_held_pieces(DayState& days, const Clock& clock);

}  // namespace mivo::allday
