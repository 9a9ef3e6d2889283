/*
 * Carries the plan's decisions over to the disk, and works on a DayState whose lock the caller
 * holds. Placement can be repeated: it judges each piece by which of its two places exists, so a
 * run that broke off halfway is picked up by the next call.
 */
#include "capture/allday/day_placement.hpp"

#include "core/runtime/data_dir.hpp"
#include "core/runtime/private_files.hpp"

namespace mivo::allday {
namespace fs = std::filesystem;

namespace {

bool present(const fs::path& path) {
    // A path that cannot be examined counts as absent, without an exception.
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

// k is the position in the meeting, not the piece's number: of pieces 7, 8 and 9, piece 9 goes to
// "2.ogg".
fs::path meeting_piece_place(const fs::path& meetings_dir, const std::string& id, std::size_t k) {
    if (k == 0) return meetings_dir / (id + ".ogg");
    return meetings_dir / data_names::kSegments / id / (std::to_string(k) + ".ogg");
}

void place_closed_meetings(DayState& days) {
    const bool all_placed = std::all_of(days.plan.closed.begin(), days.plan.closed.end(), [](const Meeting& m) { return m.placed; });
    if (all_placed) return;
    if (!write_day_journal(days)) return;  // no file moves while the journal does not describe the meetings

    const fs::path meetings = day_meetings_dir(days);
    std::vector<std::string> faults;
    std::vector<std::uint32_t> moved;
    for (std::size_t i = 0; i < days.plan.closed.size(); ++i) {
        if (days.plan.closed[i].placed) continue;
        const Meeting m = days.plan.closed[i];
        bool good = true;
        for (std::size_t k = 0; k < m.pieces.size(); ++k) {
            const std::uint32_t p = m.pieces[k];
            const fs::path from = day_piece_path(days, p);
            const fs::path to = meeting_piece_place(meetings, m.id, k);
            const bool have_from = present(from);
            const bool have_to = present(to);
            if (!have_from && !have_to) {
                faults.push_back("piece " + std::to_string(p) + " of " + m.id + " is not on the disk");
                good = false;
            } else if (have_from && !have_to) {
                std::error_code ec;
                // An error here is dropped, since a folder that is really missing makes the rename
                // below fail and be reported.
                make_private_folders(to.parent_path(), ec);
                ec.clear();
                fs::rename(from, to, ec);
                if (ec) {
                    faults.push_back("could not move piece " + std::to_string(p) + " into " + m.id + ": " + ec.message());
                    good = false;
                }
            } else if (have_from && have_to) {
                // A rename could replace the file already there, so neither file is touched.
                faults.push_back("both piece " + std::to_string(p) + " and its place in " + m.id +
                                 " exist — left as they are");
                good = false;
            }
        }
        // One failed piece keeps the whole meeting unplaced. At the next call, pieces already
        // moved are found only at their new place and pass without a fault.
        if (good) {
            days.plan.closed[i].placed = true;
            moved.insert(moved.end(), m.pieces.begin(), m.pieces.end());
        }
    }
    forget_pieces(days.plan.pieces, moved);
    for (auto& f : faults) add_fault(days, std::move(f));
    // Records the placed marks. If the program ends before this, the files are found in place next
    // time.
    write_day_journal(days);
}

bool remove_held_pieces(DayState& days, const Clock& clock) {
    const double now = unix_now_secs(clock);
    std::vector<std::uint32_t> removed;
    for (const Piece& p : days.plan.pieces) {
        if (p.verdict != Verdict::Silent || p.meeting || !p.ended_at) continue;
        // A piece that ended at 1000 goes once the clock reaches 87400. Written as a negation so
        // that a NaN time keeps the piece.
        if (!(*p.ended_at + kHeldSec <= now)) continue;
        std::error_code ec;
        fs::remove(day_piece_path(days, p.index), ec);
        // A file already gone counts as deleted; after another error the entry stays and is tried
        // again.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            add_fault(days, "could not delete held piece " + std::to_string(p.index) + ": " + ec.message());
            continue;
        }
        removed.push_back(p.index);
    }
    // Done after the loop, because erasing inside it would upset the iteration. The journal is
    // left to the caller, who learns of the change from the result.
    forget_pieces(days.plan.pieces, removed);
    return !removed.empty();
}

}  // namespace mivo::allday
