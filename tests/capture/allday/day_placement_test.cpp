/*
 * Moves the pieces of closed meetings from the pieces folder to their places under meetings, and
 * deletes silent pieces held for a day. Each test builds a plan and the matching files by hand,
 * calls place_closed_meetings or remove_held_pieces, then compares the plan, the faults and the
 * disk. Plan and disk may disagree after a crash or a failed move, so many cases set up such a
 * disagreement and check that a later call can finish the work or report it.
 */
#include "capture/allday/day_placement.hpp"

#include <gtest/gtest.h>

#include "day_fixture.hpp"

using namespace mivo::allday;
using namespace mivo::allday::testing;

namespace {

// The meeting is closed but keeps the default placed = false, which is what makes it a candidate
// for the move.
Meeting closed_meeting(const std::string& id, std::vector<std::uint32_t> pieces) {
    Meeting m;
    m.id = id;
    m.pieces = std::move(pieces);
    m.closed_by = "silence";
    return m;
}

class Placement : public DayFolder {
public:
    void add_pieces(std::initializer_list<std::uint32_t> ns) {
        for (auto n : ns) {
            // Gives each piece both an entry and a one-second file; tests that want the two to
            // disagree change one side afterwards.
            plan_push_entry(days_.plan, n, kStart, kPieceRate);
            put_piece(n, 1, kStart);
        }
    }
    // k is the position in the meeting, not the piece number: for pieces 12, 13 and 14 of m, k = 0
    // is m.ogg and k = 1, piece 13, is segments/m/1.ogg.
    fs::path place(const std::string& id, std::size_t k) const { return meeting_piece_place(folder() / "meetings", id, k); }
    std::vector<std::uint32_t> listed() const {
        std::vector<std::uint32_t> out;
        for (const auto& p : days_.plan.pieces) out.push_back(p.index);
        return out;
    }
};

}  // namespace

TEST_F(Placement, MovesEveryPieceToItsPlace) {
    add_pieces({12, 13, 14});
    days_.plan.closed.push_back(closed_meeting("m", {12, 13, 14}));
    place_closed_meetings(days_);
    EXPECT_TRUE(days_.plan.closed[0].placed);
    EXPECT_TRUE(fs::exists(folder() / "meetings" / "m.ogg"));
    EXPECT_TRUE(fs::exists(folder() / "meetings" / "segments" / "m" / "1.ogg"));
    EXPECT_TRUE(fs::exists(folder() / "meetings" / "segments" / "m" / "2.ogg"));
    EXPECT_FALSE(fs::exists(piece(12)));
    // Placed pieces leave the plan's list; the meeting keeps their numbers.
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(days_.day.faults.empty());
    // Two journal writes for one placed meeting. NoJournalNoMove below shows that nothing moves
    // when the journal cannot be written.
    EXPECT_EQ(days_.journal_writes, 2u);
}

TEST_F(Placement, FinishesAMoveACrashInterrupted) {
    add_pieces({12, 13, 14});
    days_.plan.closed.push_back(closed_meeting("m", {12, 13, 14}));
    fs::create_directories(place("m", 1).parent_path());
    // Pieces 12 and 13 are at their places while the plan still lists them. A missing source with
    // its place filled counts as moved, so only 14 is left to move and no fault is added.
    fs::rename(piece(12), place("m", 0));
    fs::rename(piece(13), place("m", 1));
    place_closed_meetings(days_);
    EXPECT_TRUE(days_.plan.closed[0].placed);
    EXPECT_TRUE(fs::exists(place("m", 2)));
    EXPECT_TRUE(days_.day.faults.empty());
}

TEST_F(Placement, FaultCasesLeaveTheMeetingUnplaced) {
    struct Case {
        const char* name;
        void (*prepare)(Placement&);
        const char* fault;
    };
    const Case cases[] = {
        {"present at both places",
         [](Placement& t) {
             // Piece 13 stands at k = 1, so this fills its place while the source is still there.
             // Neither copy may be overwritten, as nothing tells which one is right.
             fs::create_directories(t.place("m", 1).parent_path());
             fs::copy_file(t.piece(13), t.place("m", 1));
         },
         "both piece 13 and its place in m exist — left as they are"},
        {"missing everywhere", [](Placement& t) { fs::remove(t.piece(13)); }, "piece 13 of m is not on the disk"},
        {"cannot be moved (a file blocks the segments folder)",
         [](Placement& t) { write_text(t.folder() / "meetings" / "segments" / "m", "blocks the folder"); },
         "could not move piece 13 into m: "},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder());
        days_ = DayState{};
        // Must come before add_pieces, because the fresh state has no folder and piece() reads it.
        days_.day_folder = root_ / "allday";
        add_pieces({12, 13, 14});
        days_.plan.closed.push_back(closed_meeting("m", {12, 13, 14}));
        c.prepare(*this);
        place_closed_meetings(days_);
        EXPECT_FALSE(days_.plan.closed[0].placed) << c.name;
        ASSERT_FALSE(days_.day.faults.empty()) << c.name;
        // Only the start is compared, since the text after "could not move" depends on the system.
        EXPECT_TRUE(days_.day.faults[0].starts_with(c.fault)) << c.name << ": " << days_.day.faults[0];
        // Piece 12 has moved, yet it stays listed: entries go when the whole meeting is placed.
        EXPECT_EQ(listed(), (std::vector<std::uint32_t>{12, 13, 14})) << c.name;
        EXPECT_TRUE(fs::exists(place("m", 0))) << c.name << ": the other pieces still move";
        const std::size_t first = days_.day.faults.size();
        place_closed_meetings(days_);
        // A file in place of segments/m stands in the way of both 13 and 14, so the check doubles
        // the first count instead of expecting a fixed number.
        EXPECT_EQ(days_.day.faults.size(), 2 * first) << c.name << ": each call adds the faults again";
    }
}

TEST_F(Placement, EmptyMeetingIsPlacedAndAFailedMeetingDoesNotStopTheNext) {
    add_pieces({1, 2});
    // Piece 7 has neither an entry nor a file, so this meeting fails, and it comes first to show
    // that the loop goes on. The empty one has nothing to move and counts as placed at once.
    days_.plan.closed.push_back(closed_meeting("bad", {7}));
    days_.plan.closed.push_back(closed_meeting("empty", {}));
    days_.plan.closed.push_back(closed_meeting("good", {1, 2}));
    place_closed_meetings(days_);
    EXPECT_FALSE(days_.plan.closed[0].placed);
    EXPECT_TRUE(days_.plan.closed[1].placed);
    EXPECT_TRUE(days_.plan.closed[2].placed);
    EXPECT_TRUE(listed().empty());
}

TEST_F(Placement, NoJournalNoMove) {
    add_pieces({1});
    days_.plan.closed.push_back(closed_meeting("m", {1}));
    write_text(folder() / "day.json.tmp", "");
    fs::remove(folder() / "day.json.tmp");
    // A file cannot be renamed over a folder, so the journal cannot be written and the piece must
    // stay where it is.
    fs::create_directories(folder() / "day.json" / "occupied");  // the journal's name is taken by a folder
    place_closed_meetings(days_);
    EXPECT_FALSE(days_.plan.closed[0].placed);
    EXPECT_TRUE(fs::exists(piece(1)));
    EXPECT_EQ(days_.unjournaled.size(), 1u);
}

TEST_F(Placement, FaultsStopAtFifty) {
    // Both pieces are missing, but only one slot is free: piece 1 takes the fiftieth and the fault
    // for piece 2 is dropped.
    days_.day.faults.assign(49, "earlier");
    days_.plan.closed.push_back(closed_meeting("m", {1, 2}));
    place_closed_meetings(days_);
    EXPECT_EQ(days_.day.faults.size(), 50u);
    EXPECT_EQ(days_.day.faults.back(), "piece 1 of m is not on the disk");
}

TEST_F(Placement, HeldSilentPiecesGoAfterExactlyOneDay) {
    struct Case {
        const char* name;
        Verdict verdict;
        bool meeting;
        bool ended;
        double age;
        bool removed;
    };
    // The limit is inclusive: 86 399 s stays and 86 400 s goes. The other cases are 90 000 s old,
    // so their age alone would remove them and only the verdict, the meeting or the missing end
    // holds them back.
    const Case cases[] = {
        {"silent, 86 399 s", Verdict::Silent, false, true, 86399, false},
        {"silent, 86 400 s", Verdict::Silent, false, true, 86400, true},
        {"speech", Verdict::Speech, false, true, 90000, false},
        {"of a meeting", Verdict::Silent, true, true, 90000, false},
        {"without endedAt", Verdict::Silent, false, false, 90000, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder());
        days_.plan = Plan{};
        days_.day.faults.clear();
        add_pieces({1});
        Piece& p = days_.plan.pieces[0];
        p.verdict = c.verdict;
        if (c.meeting) p.meeting = "m";
        // The virtual clock is not advanced in this test, so now is kStart and the age is exact.
        if (c.ended) p.ended_at = kStart - c.age;
        EXPECT_EQ(remove_held_pieces(days_, clock_), c.removed) << c.name;
        EXPECT_EQ(fs::exists(piece(1)), !c.removed) << c.name;
        EXPECT_EQ(days_.plan.pieces.empty(), c.removed) << c.name;
    }
}

TEST_F(Placement, HeldPieceAlreadyGoneLeavesWithoutFault) {
    plan_push_entry(days_.plan, 1, kStart, kPieceRate);
    days_.plan.pieces[0].verdict = Verdict::Silent;
    days_.plan.pieces[0].ended_at = kStart - 90000;
    // True although no file was deleted: the entry left the plan, and a file that is already gone
    // is the wanted result.
    EXPECT_TRUE(remove_held_pieces(days_, clock_));
    EXPECT_TRUE(days_.day.faults.empty());
}

TEST_F(Placement, HeldPieceThatCannotBeDeletedStays) {
    plan_push_entry(days_.plan, 1, kStart, kPieceRate);
    days_.plan.pieces[0].verdict = Verdict::Silent;
    days_.plan.pieces[0].ended_at = kStart - 90000;
    // Removing a single path fails on a folder with something in it, which stands in for a delete
    // that the system refuses.
    fs::create_directories(piece(1) / "inside");  // a non-empty folder under the piece's name
    EXPECT_FALSE(remove_held_pieces(days_, clock_));
    ASSERT_EQ(days_.day.faults.size(), 1u);
    EXPECT_TRUE(days_.day.faults[0].starts_with("could not delete held piece 1: "));
    days_.day.faults.assign(50, "full");
    EXPECT_FALSE(remove_held_pieces(days_, clock_));
    EXPECT_EQ(days_.day.faults.size(), 50u);
    // The piece stays listed, so a later call can try again, even when the full fault list has no
    // room to say so.
    EXPECT_EQ(days_.plan.pieces.size(), 1u);
}
