/*
 * Groups judged pieces into meetings, purely in memory. An entry starts as "writing"; plan_pieces
 * gives it a verdict, adds it to the totals and opens, extends or closes the one open meeting, and
 * plan_day ends the grouping. Meetings close through close_meeting, which must run while their
 * pieces are still listed, because it reads times and lengths from them. Pieces refer to meetings
 * by id and meetings to pieces by number, so entries can later be forgotten without harming a
 * closed meeting.
 */
#include "capture/allday/day_plan.hpp"

#include <algorithm>

namespace mivo::allday {
namespace {

Meeting new_meeting(const IdMaker& new_id, double started_at) {
    Meeting m;
    m.id = new_id();
    m.started_at = started_at;
    return m;
}

bool is_kept(Verdict v) { return v == Verdict::Speech || v == Verdict::Unreadable; }

// Closes the open meeting (if any) into `out`.
void close_open(Plan& plan, std::string_view reason, std::optional<double> at, std::vector<Meeting>& out) {
    if (!plan.open) return;
    Meeting m = std::move(*plan.open);
    plan.open.reset();
    out.push_back(close_meeting(plan, std::move(m), reason, at));
}

}  // namespace

// The pointer leads into plan.pieces, so adding or erasing pieces can make it invalid.
Piece* find_piece(Plan& plan, std::uint32_t index) {
    auto it = std::find_if(plan.pieces.begin(), plan.pieces.end(), [&](const Piece& p) { return p.index == index; });
    return it == plan.pieces.end() ? nullptr : &*it;
}

const Piece* find_piece(const Plan& plan, std::uint32_t index) {
    // The cast is only there to share the search; the other overload changes nothing, and the
    // result becomes const again.
    return find_piece(const_cast<Plan&>(plan), index);
}

// End, length and meeting stay none until the piece is judged.
void plan_push_entry(Plan& plan, std::uint32_t index, double started_at, double rate) {
    Piece p;
    p.index = index;
    p.started_at = started_at;
    p.rate = rate;
    p.verdict = Verdict::Writing;
    plan.pieces.push_back(std::move(p));
}

void plan_reset(Plan& plan) {
    plan.open.reset();
    plan.last_heard_at.reset();
    plan.kept_sec = 0;
    plan.silent_sec = 0;
    plan.kept_pieces = 0;
    plan.silent_pieces = 0;
    // Closed meetings of earlier runs stay listed, so this counter, not the list's size, tells
    // plan_day whether the present run closed any.
    plan.meetings_closed = 0;
}

// Two pieces running from 0 to 30 and from 30 to 60 with 29.5 s and 30 s of audio give a duration
// of 59.5 and a wall time of 60.
Meeting close_meeting(Plan& plan, Meeting meeting, std::string_view reason, std::optional<double> closed_at) {
    meeting.closed_by = std::string(reason);
    meeting.closed_at = closed_at;
    std::vector<std::array<double, 2>> spans;
    for (std::uint32_t index : meeting.pieces) {
        const Piece* p = find_piece(plan, index);
        // A number no longer listed adds no span, so spans can be shorter than pieces.
        if (!p) continue;
        const double d = p->duration_sec.value_or(0.0);
        spans.push_back({p->started_at, d});
        meeting.duration_sec += d;
        if (p->ended_at) {
            const double wall = *p->ended_at - p->started_at;
            // A piece whose end lies before its start, as after a clock change, adds no wall time.
            if (wall > 0) meeting.wall_sec += wall;
        }
    }
    meeting.spans = std::move(spans);
    ++plan.meetings_closed;
    plan.closed.push_back(meeting);
    return meeting;
}

// Call it once per piece: a second judgement would add to the totals again.
std::vector<Meeting> plan_pieces(Plan& plan, std::uint32_t index, double ended_at, std::optional<double> duration_sec,
                                 Verdict verdict, const IdMaker& new_id) {
    std::vector<Meeting> out;
    Piece* piece = find_piece(plan, index);
    if (!piece) return out;
    piece->ended_at = ended_at;
    piece->duration_sec = duration_sec;
    piece->verdict = verdict;
    const double start = piece->started_at;
    const double rate = piece->rate;
    const double d = duration_sec.value_or(0.0);
    // Unreadable pieces count as kept, and an unknown length adds 0 seconds but still one piece.
    if (is_kept(verdict)) {
        plan.kept_sec += d;
        ++plan.kept_pieces;
    } else {
        plan.silent_sec += d;
        ++plan.silent_pieces;
    }

    // An unreadable piece gets a meeting of its own, closed at once. No meeting is open
    // afterwards, so the next speech starts a new one.
    if (verdict == Verdict::Unreadable) {
        close_open(plan, closed_by::kUnreadable, start, out);
        Meeting alone = new_meeting(new_id, start);
        alone.pieces.push_back(index);
        find_piece(plan, index)->meeting = alone.id;
        plan.last_heard_at = ended_at;
        out.push_back(close_meeting(plan, std::move(alone), closed_by::kUnreadable, ended_at));
        return out;
    }

    if (verdict == Verdict::Speech) {
        // With speech last heard until 1000, a piece starting at 1599 still joins; one starting at
        // 1600 closes the meeting. Started at 1900, it would still give a closing time of 1600.
        if (plan.open && plan.last_heard_at && start - *plan.last_heard_at >= kSilenceGapSec)
            close_open(plan, closed_by::kSilence, *plan.last_heard_at + kSilenceGapSec, out);
        if (plan.open && !plan.open->pieces.empty()) {
            // Comparing with the first piece is enough, as a piece of another rate never joins.
            if (const Piece* first = find_piece(plan, plan.open->pieces.front()); first && !(first->rate == rate))
                close_open(plan, closed_by::kRate, start, out);
        }
        // The 61st piece opens a new meeting. The open meeting is tested anew at each step because
        // the step before may have closed it.
        if (plan.open && plan.open->pieces.size() >= kMeetingMaxPieces) close_open(plan, closed_by::kMaxPieces, start, out);
        if (!plan.open) plan.open = new_meeting(new_id, start);
        plan.open->pieces.push_back(index);
        find_piece(plan, index)->meeting = plan.open->id;
        plan.last_heard_at = ended_at;
        return out;
    }

    // Silence is measured to the end of the silent piece, so a meeting can close before speech
    // returns. The silent piece itself does not join.
    if (plan.open && plan.last_heard_at && ended_at - *plan.last_heard_at >= kSilenceGapSec)
        close_open(plan, closed_by::kSilence, *plan.last_heard_at + kSilenceGapSec, out);
    return out;
}

std::vector<Meeting> plan_day(Plan& plan, std::string_view reason, std::optional<double> closed_at, bool keep_held,
                              double run_started_at, const IdMaker& new_id) {
    std::vector<Meeting> out;
    if (plan.open) {
        close_open(plan, reason, closed_at, out);
        return out;
    }
    if (!keep_held || plan.meetings_closed != 0) return out;

    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
        const Piece& p = plan.pieces[i];
        // Leaves out silent pieces of earlier runs: for a run started at 5000, a start of 4999
        // still counts and 4998 does not.
        if (p.verdict == Verdict::Silent && !p.meeting && p.duration_sec && *p.duration_sec > 0 &&
            p.started_at >= run_started_at - kNotesSlackSec)
            order.push_back(i);
    }
    // Sorts positions rather than pieces, so the plan keeps its own order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return plan.pieces[a].index < plan.pieces[b].index; });

    std::optional<Meeting> building;
    double building_rate = 0;
    for (std::size_t i : order) {
        Piece& p = plan.pieces[i];
        // 130 pieces of one rate become meetings of 60, 60 and 10.
        const bool joins = building && building->pieces.size() < kMeetingMaxPieces && building_rate == p.rate;
        if (!joins) {
            if (building) out.push_back(close_meeting(plan, std::move(*building), closed_by::kNotes, closed_at));
            building = new_meeting(new_id, p.started_at);
            building_rate = p.rate;
        }
        building->pieces.push_back(p.index);
        // The meeting id also keeps remove_held_pieces from deleting the piece, whose verdict
        // stays silent.
        plan.pieces[i].meeting = building->id;
    }
    if (building) out.push_back(close_meeting(plan, std::move(*building), closed_by::kNotes, closed_at));
    return out;
}

// Pointers from find_piece must not be used after this.
void forget_pieces(std::vector<Piece>& pieces, const std::vector<std::uint32_t>& indices) {
    if (indices.empty()) return;
    std::erase_if(pieces, [&](const Piece& p) { return std::find(indices.begin(), indices.end(), p.index) != indices.end(); });
}

}  // namespace mivo::allday
