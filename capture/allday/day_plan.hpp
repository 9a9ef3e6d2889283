// The day plan: how judged pieces become meetings. Speech (and unreadable pieces) is kept, silence is
// not; a meeting closes after 600 s without speech (at lastHeardAt + 600), when the sample rate changes,
// at 60 pieces, when an unreadable piece interrupts it, or when the day ends. Every operation changes
// the plan in place and gives back the meetings it closed, in closing order.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/allday/day_records.hpp"

namespace mivo::allday {

inline constexpr double kSilenceGapSec = 600.0;
inline constexpr std::size_t kMeetingMaxPieces = 60;
inline constexpr double kNotesSlackSec = 1.0;
inline constexpr double kPieceRate = 48000.0;

// Gives the id of a new meeting (new_meeting_id in the program, a counter in tests).
using IdMaker = std::function<std::string()>;

// Appends a "writing" piece; it does not look for an existing piece with that number.
void plan_push_entry(Plan& plan, std::uint32_t index, double started_at, double rate);

// A new run's counting: the open meeting is dropped (not closed), lastHeardAt and the five totals
// cleared; pieces and closed meetings stay.
void plan_reset(Plan& plan);

// Closes the meeting: reason, time, spans and sums; counts it and appends a copy to "closed".
Meeting close_meeting(Plan& plan, Meeting meeting, std::string_view reason, std::optional<double> closed_at);

// Records the judgement of piece `index` (nothing happens when the plan has no such piece).
std::vector<Meeting> plan_pieces(Plan& plan, std::uint32_t index, double ended_at, std::optional<double> duration_sec,
                                 Verdict verdict, const IdMaker& new_id);

// Ends the day's grouping: closes the open meeting with `reason`; without one, and when keep_held is
// set and no meeting closed in the run, gathers the run's silent pieces into "notes" meetings.
std::vector<Meeting> plan_day(Plan& plan, std::string_view reason, std::optional<double> closed_at, bool keep_held,
                              double run_started_at, const IdMaker& new_id);

// Removes every piece whose index is among `indices`, keeping the order of the others.
void forget_pieces(std::vector<Piece>& pieces, const std::vector<std::uint32_t>& indices);

// The first listed piece with that number, or null.
Piece* find_piece(Plan& plan, std::uint32_t index);
const Piece* find_piece(const Plan& plan, std::uint32_t index);

}  // namespace mivo::allday
