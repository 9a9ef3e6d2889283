/*
 * Groups judged pieces into meetings and checks the rules that open, extend and close them. A
 * piece is first entered with plan_push_entry and then judged through plan_pieces, which may close
 * the open meeting; plan_day ends the day, and plan_reset clears the running totals. No files or
 * clock are involved: times are plain seconds counted from T, and ids come from a counter, so
 * every expected plan can be written out exactly.
 */
#include "capture/allday/day_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace mivo::allday;

namespace {

// Makers from one Ids share its counter, so a new maker for each call still gives m1, m2, m3. They
// point back to the object, which must outlive them.
struct Ids {
    int n = 0;
    IdMaker maker() {
        return [this] { return "m" + std::to_string(++n); };
    }
};

struct Judged {
    std::uint32_t index;
    double start, end;
    Verdict verdict;
    // A piece has the usual rate unless a case gives another, so only the rate cases need to name
    // it.
    double rate = kPieceRate;
};

// Enters each piece, then judges them in order; gives the plan.
Plan run(const std::vector<Judged>& pieces, Ids& ids) {
    Plan plan;
    // All entries go in before the first verdict, so later pieces are still marked as writing
    // while the earlier ones are judged.
    for (const auto& p : pieces) plan_push_entry(plan, p.index, p.start, p.rate);
    for (const auto& p : pieces) plan_pieces(plan, p.index, p.end, p.end - p.start, p.verdict, ids.maker());
    return plan;
}

constexpr double T = 1'700'000'000.0;  // 10:00
constexpr auto S = Verdict::Speech, Q = Verdict::Silent, U = Verdict::Unreadable;

// Turns a plan into one line for comparing: "m1:silence@900[1,] open m2[4,]" is a meeting closed
// for silence 900 s after T with piece 1, and an open one with piece 4. Seconds are cut to whole
// numbers.
std::string shape(const Plan& plan) {
    std::string out;
    for (const auto& m : plan.closed) {
        out += m.id + ":" + m.closed_by.value_or("-") + "@" + std::to_string(static_cast<long long>(m.closed_at.value_or(-1) - T)) + "[";
        for (auto p : m.pieces) out += std::to_string(p) + ",";
        out += "] ";
    }
    if (plan.open) {
        out += "open " + plan.open->id + "[";
        for (auto p : plan.open->pieces) out += std::to_string(p) + ",";
        out += "]";
    }
    return out;
}

}  // namespace

TEST(DayPlan, GroupingRules) {
    struct Case {
        const char* name;
        std::vector<Judged> pieces;
        const char* want;
    };
    // Speech ending at T + 300 sets the last heard time, so silence closes the meeting at T + 900:
    // a gap of exactly 600 s closes, 599.9 s joins. Silent pieces are not listed in the meeting.
    // An unreadable piece first closes the open meeting at T + 300, then forms a meeting of its
    // own that closes at its end, T + 600. NaN is unequal to every rate, so the piece after it
    // starts a new meeting.
    const Case cases[] = {
        {"speech then two silent closes at lastHeard + 600; next speech opens a new one",
         {{1, T, T + 300, S}, {2, T + 300, T + 600, Q}, {3, T + 600, T + 900, Q}, {4, T + 900, T + 1200, S}},
         "m1:silence@900[1,] open m2[4,]"},
        {"speech, silent, speech stays one meeting",
         {{1, T, T + 300, S}, {2, T + 300, T + 600, Q}, {3, T + 600, T + 900, S}},
         "open m1[1,3,]"},
        {"speech starting exactly 600 s after lastHeard closes for silence",
         {{1, T, T + 300, S}, {2, T + 900, T + 1200, S}},
         "m1:silence@900[1,] open m2[2,]"},
        {"speech starting 599.9 s after lastHeard joins",
         {{1, T, T + 300, S}, {2, T + 899.9, T + 1200, S}},
         "open m1[1,2,]"},
        {"a silent piece ending 599 s after lastHeard closes nothing",
         {{1, T, T + 300, S}, {2, T + 300, T + 899, Q}},
         "open m1[1,]"},
        {"unreadable between two speech pieces gives three meetings",
         {{1, T, T + 300, S}, {2, T + 300, T + 600, U}, {3, T + 600, T + 900, S}},
         "m1:unreadable@300[1,] m2:unreadable@600[2,] open m3[3,]"},
        {"a rate change closes at the new piece's start",
         {{1, T, T + 300, S}, {2, T + 300, T + 600, S, 44100.0}},
         "m1:rate@300[1,] open m2[2,]"},
        {"a NaN rate always differs",
         {{1, T, T + 300, S, std::numeric_limits<double>::quiet_NaN()}, {2, T + 300, T + 600, S}},
         "m1:rate@300[1,] open m2[2,]"},
    };
    for (const auto& c : cases) {
        // A new counter for each case lets the expected ids start at m1.
        Ids ids;
        EXPECT_EQ(shape(run(c.pieces, ids)), c.want) << c.name;
    }
}

TEST(DayPlan, SixtyFirstSpeechPieceClosesMaxPieces) {
    std::vector<Judged> pieces;
    // Indexes run from 0 to 60. The first sixty fill the meeting, and piece 60 finds it full.
    for (std::uint32_t i = 0; i < 61; ++i) pieces.push_back({i, T + i * 300.0, T + (i + 1) * 300.0, S});
    Ids ids;
    Plan plan = run(pieces, ids);
    ASSERT_EQ(plan.closed.size(), 1u);
    EXPECT_EQ(plan.closed[0].closed_by, "max_pieces");
    // The start of piece 60, T + 18 000, not the moment it was judged.
    EXPECT_EQ(plan.closed[0].closed_at, T + 60 * 300.0);
    EXPECT_EQ(plan.closed[0].pieces.size(), 60u);
    ASSERT_TRUE(plan.open);
    EXPECT_EQ(plan.open->pieces, std::vector<std::uint32_t>{60});
}

TEST(DayPlan, TotalsSpansAndPieceMeetings) {
    Ids ids;
    Plan plan = run({{1, T, T + 300, S}, {2, T + 300, T + 600, Q}, {3, T + 600, T + 900, U}}, ids);
    // Speech and unreadable both count as kept, 300 s each; only the silent piece goes to the
    // silent total.
    EXPECT_EQ(plan.kept_sec, 600.0);
    EXPECT_EQ(plan.kept_pieces, 2u);
    EXPECT_EQ(plan.silent_sec, 300.0);
    EXPECT_EQ(plan.silent_pieces, 1u);
    EXPECT_EQ(plan.meetings_closed, 2u);
    EXPECT_EQ(plan.pieces[0].meeting, "m1");
    // A silent piece belongs to no meeting, which is what lets it be held and later removed.
    EXPECT_FALSE(plan.pieces[1].meeting);
    EXPECT_EQ(plan.pieces[2].meeting, "m2");
    const Meeting& first = plan.closed[0];
    ASSERT_TRUE(first.spans);
    EXPECT_EQ(*first.spans, (std::vector<std::array<double, 2>>{{T, 300.0}}));
    EXPECT_EQ(first.duration_sec, 300.0);
    EXPECT_EQ(first.wall_sec, 300.0);
    // The end of the unreadable piece: it counts as heard, just like speech.
    EXPECT_EQ(plan.last_heard_at, T + 900);
}

TEST(DayPlan, ClosingSkipsPiecesNoLongerListed) {
    Plan plan;
    plan_push_entry(plan, 1, T, kPieceRate);
    plan_push_entry(plan, 2, T + 300, kPieceRate);
    Ids ids;
    plan_pieces(plan, 1, T + 300, std::nullopt, S, ids.maker());
    plan_pieces(plan, 2, T + 250, 300.0, S, ids.maker());  // ends before it starts: wall adds 0
    // The entry goes while the open meeting still names piece 2, as when plan and meeting have
    // drifted apart.
    forget_pieces(plan.pieces, {2});
    auto closed = plan_day(plan, "stop", T + 1000, false, T, ids.maker());
    ASSERT_EQ(closed.size(), 1u);
    // The numbers stay complete, but spans, length and wall time are taken from the entries still
    // listed. That leaves piece 1: one span, no length, and 300 s of wall time.
    EXPECT_EQ(closed[0].pieces, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(closed[0].spans->size(), 1u);
    EXPECT_EQ(closed[0].duration_sec, 0.0);  // piece 1 has no length
    EXPECT_EQ(closed[0].wall_sec, 300.0);
}

TEST(DayPlan, JudgingAnUnknownPieceChangesNothing) {
    Plan plan;
    plan_push_entry(plan, 1, T, kPieceRate);
    Ids ids;
    EXPECT_TRUE(plan_pieces(plan, 9, T, 1.0, S, ids.maker()).empty());
    EXPECT_EQ(plan.kept_pieces, 0u);
    // An unknown number must not touch another entry or the totals.
    EXPECT_EQ(plan.pieces[0].verdict, Verdict::Writing);
}

TEST(DayPlan, EndOfDayNotes) {
    struct Case {
        const char* name;
        int silent_pieces;
        bool keep_held;
        bool closed_before;
        bool open_meeting;
        std::vector<std::size_t> want_sizes;
        const char* want_reason;
    };
    // Notes gather the held silent pieces only if keepHeld is set and the run has closed no
    // meeting; they are split at 60, so 130 gives 60, 60 and 10. An open meeting is closed with
    // the day's own reason and rules notes out.
    const Case cases[] = {
        {"three silent pieces kept as one notes meeting", 3, true, false, false, {3}, "notes"},
        {"130 silent pieces become 60, 60 and 10", 130, true, false, false, {60, 60, 10}, "notes"},
        {"without keepHeld nothing is gathered", 3, false, false, false, {}, ""},
        {"a meeting closed earlier in the run prevents notes", 3, true, true, false, {}, ""},
        {"an open meeting is closed with the day's reason and no notes", 3, true, false, true, {1}, "stop"},
    };
    for (const auto& c : cases) {
        Plan plan;
        Ids ids;
        // Declared outside the loop because the open meeting's speech piece takes the next number
        // after the silent ones.
        std::uint32_t n = 0;
        for (int i = 0; i < c.silent_pieces; ++i, ++n) {
            plan_push_entry(plan, n, T + n * 300.0, kPieceRate);
            plan_pieces(plan, n, T + (n + 1) * 300.0, 300.0, Q, ids.maker());
        }
        // Set by hand, so a meeting counts as closed earlier in the run without a speech piece in
        // the plan.
        if (c.closed_before) plan.meetings_closed = 1;
        if (c.open_meeting) {
            plan_push_entry(plan, n, T + n * 300.0, kPieceRate);
            plan_pieces(plan, n, T + (n + 1) * 300.0, 300.0, S, ids.maker());
        }
        const auto before = plan.closed.size();
        auto closed = plan_day(plan, "stop", T + 99999, c.keep_held, T, ids.maker());
        std::vector<std::size_t> sizes;
        // With no meetings expected the loop does not run, so the empty reasons in the table are
        // not compared.
        for (const auto& m : closed) {
            sizes.push_back(m.pieces.size());
            EXPECT_EQ(m.closed_by, c.want_reason) << c.name;
            EXPECT_EQ(m.closed_at, T + 99999) << c.name;
        }
        EXPECT_EQ(sizes, c.want_sizes) << c.name;
        // The returned meetings must also have been added to the plan's own list.
        EXPECT_EQ(plan.closed.size() - before, c.want_sizes.size()) << c.name;
        EXPECT_FALSE(plan.open) << c.name;
    }
}

TEST(DayPlan, NotesLeaveOutPiecesWithoutLengthOrBeforeTheRun) {
    Plan plan;
    Ids ids;
    plan_push_entry(plan, 5, T, kPieceRate);
    plan_pieces(plan, 5, T + 300, 300.0, Q, ids.maker());
    plan_push_entry(plan, 3, T + 300, kPieceRate);
    plan_pieces(plan, 3, T + 600, 0.0, Q, ids.maker());  // no audio
    plan_push_entry(plan, 4, T + 600, kPieceRate);
    plan_pieces(plan, 4, T + 900, std::nullopt, Q, ids.maker());  // no length
    plan_push_entry(plan, 1, T - 2, kPieceRate);  // began before the run (beyond the 1 s slack)
    plan_pieces(plan, 1, T + 298, 300.0, Q, ids.maker());
    plan_push_entry(plan, 2, T - 0.5, kPieceRate);  // within the slack
    plan_pieces(plan, 2, T + 299.5, 300.0, Q, ids.maker());
    auto closed = plan_day(plan, "stop", T + 1000, true, T, ids.maker());
    ASSERT_EQ(closed.size(), 1u);
    // Pieces 3 and 4 have no usable length and piece 1 began 2 s before the run; piece 2 began 0.5
    // s before, inside the slack. Piece 5 was judged first, so the order comes from sorting.
    EXPECT_EQ(closed[0].pieces, (std::vector<std::uint32_t>{2, 5}));  // ascending number
}

TEST(DayPlan, ResetKeepsPiecesAndClosed) {
    Ids ids;
    Plan plan = run({{1, T, T + 300, S}, {2, T + 300, T + 600, U}, {3, T + 600, T + 900, S}}, ids);
    // Two meetings are closed at this point and m3 is open with piece 3; the reset drops the open
    // one and sets the totals to zero.
    plan_reset(plan);
    EXPECT_FALSE(plan.open);
    EXPECT_FALSE(plan.last_heard_at);
    EXPECT_EQ(plan.kept_sec, 0.0);
    EXPECT_EQ(plan.kept_pieces, 0u);
    EXPECT_EQ(plan.meetings_closed, 0u);
    EXPECT_EQ(plan.pieces.size(), 3u);
    EXPECT_EQ(plan.closed.size(), 2u);
    EXPECT_EQ(plan.pieces[2].meeting, "m3");  // the dropped meeting's id stays on its piece
}
