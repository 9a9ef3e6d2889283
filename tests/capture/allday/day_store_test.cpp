/*
 * Checks how a day's state is rebuilt from what its folder holds: the journal day.json, the
 * numbered piece files and the meetings already placed. A test lays out files in the fixture's
 * temporary folder, calls load_day_journal on the shared days_, and then looks at the plan, the
 * files and the journal written back. The first load marks the state as loaded, and later loads no
 * longer read new pieces in, so a test that needs a second full load must start from a fresh
 * DayState. The last tests cover failed journal writes and the notes they leave in unjournaled.
 */
#include "capture/allday/day_store.hpp"

#include <gtest/gtest.h>

#include "capture/allday/day_placement.hpp"
#include "day_fixture.hpp"

using namespace mivo::allday;
using namespace mivo::allday::testing;

TEST(PieceNames, OnlyNumberedOggFilesArePieces) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> want;
    };
    // Leading zeros and a single plus sign are accepted, so "0007.ogg" and "+7.ogg" both name
    // piece 7. 4294967295 is the largest 32-bit number; one more is refused rather than wrapped to
    // 0, and the zeros before a number do not count towards overflow. The extension must be lower
    // case and come last.
    const Case cases[] = {
        {"7.ogg", 7},           {"0007.ogg", 7},     {"+7.ogg", 7},          {"0.ogg", 0},
        {"4294967295.ogg", 4294967295u},              {"4294967296.ogg", std::nullopt},
        {"00000000004294967295.ogg", 4294967295u},    {"7.OGG", std::nullopt}, {"7.ogg.tmp", std::nullopt},
        {"-7.ogg", std::nullopt}, {"++7.ogg", std::nullopt}, {"+.ogg", std::nullopt}, {".ogg", std::nullopt},
        {"7a.ogg", std::nullopt}, {" 7.ogg", std::nullopt}, {"7", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(piece_number_of(c.name), c.want) << c.name;
}

TEST_F(DayFolder, ListingSortsByNumberAndSkipsOthers) {
    for (const char* n : {"10.ogg", "0002.ogg", "x.ogg", "3.OGG", "1.ogg"}) write_text(folder() / "pieces" / n, "");
    std::vector<std::uint32_t> got;
    for (const auto& [n, p] : list_piece_files(folder() / "pieces")) got.push_back(n);
    // Sorted by number: by name, "0002.ogg" would come before "1.ogg" and the list would read 2,
    // 1, 10.
    EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 10}));
    EXPECT_TRUE(list_piece_files(folder() / "nowhere").empty());
}

// Looking at a day that has nothing on disk must leave no trace: the load counts as done, yet
// makes no folder. The stray file comes after that load, so it no longer leads to a journal as it
// does in the next test.
TEST_F(DayFolder, NothingOnDiskWritesNothing) {
    load_day_journal(days_, env_);
    EXPECT_TRUE(days_.loaded);
    EXPECT_FALSE(fs::exists(folder()));
    write_text(folder() / "pieces" / "stray.txt", "x");
    load_day_journal(days_, env_);  // later calls only place and prune
    EXPECT_FALSE(fs::exists(folder() / "day.json"));
    EXPECT_EQ(days_.journal_writes, 0u);
}

// A file that is no piece is still enough for a first load to write a journal. It adds nothing to
// the plan, so nextIndex stays 0, and with no piece recovered endedBy stays null instead of
// "killed".
TEST_F(DayFolder, StrayFileMakesAnEmptyStoppedJournal) {
    write_text(folder() / "pieces" / "stray.txt", "x");
    load_day_journal(days_, env_);
    EXPECT_EQ(journal(),
              R"({"day":{"startedAt":1700000000.0,"running":false,"stoppedAt":null,"endedBy":null,"nextIndex":0,)"
              R"("limitSec":null,"faults":[],"halves":null},"plan":{"pieces":[],"open":null,"closed":[],"lastHeardAt":null,)"
              R"("keptSec":0.0,"silentSec":0.0,"keptPieces":0,"silentPieces":0,"meetingsClosed":0}})");
}

// The day's bounds come from the piece files alone. Piece 3 is 300 s long and ends at +300, so the
// day starts at kStart; piece 5 ends last, so the day stops at +900; and the next number is 5 + 1
// = 6, although 4 was never there.
TEST_F(DayFolder, PiecesWithoutJournalAreRecoveredJudgedAndPlaced) {
    put_piece(3, 300, kStart + 300);
    put_piece(5, 120, kStart + 900);
    load_day_journal(days_, env_);
    const Facts& day = days_.day;
    EXPECT_FALSE(day.running);
    EXPECT_EQ(day.ended_by, "killed");
    EXPECT_EQ(day.stopped_at, kStart + 900);
    EXPECT_EQ(day.started_at, kStart);
    EXPECT_EQ(day.next_index, 6u);
    // 3 ends at +300, 5 starts at +780: 480 s apart, one meeting, closed as killed and placed.
    ASSERT_EQ(days_.plan.closed.size(), 1u);
    const Meeting& m = days_.plan.closed[0];
    EXPECT_EQ(m.pieces, (std::vector<std::uint32_t>{3, 5}));
    EXPECT_EQ(m.closed_by, "killed");
    EXPECT_EQ(m.closed_at, kStart + 900);
    EXPECT_TRUE(m.placed);
    // 300 + 120: the 480 s between the two pieces are not part of the duration.
    EXPECT_EQ(m.duration_sec, 420.0);
    EXPECT_TRUE(days_.plan.pieces.empty());
    EXPECT_TRUE(fs::exists(folder() / "meetings" / "m1.ogg"));
    EXPECT_TRUE(fs::exists(folder() / "meetings" / "segments" / "m1" / "1.ogg"));
    EXPECT_FALSE(fs::exists(piece(3)));
    // The journal on disk must match the state in memory after the placing too; otherwise a
    // restart would look for pieces that have already been moved.
    EXPECT_EQ(journal(), write_day_journal(Journal{days_.day, days_.plan}));
}

TEST_F(DayFolder, UnreadableJournalIsSetAsideAndRebuilt) {
    write_text(folder() / "day.json", "{");
    put_piece(1, 10, kStart + 10);
    load_day_journal(days_, env_);
    // The time in milliseconds is part of the name the bad journal is kept under. Its text must
    // survive unchanged, as the last check shows, while the pieces are recovered as if there had
    // been no journal.
    EXPECT_TRUE(fs::exists(folder() / "day.json.bad-1700000000000"));
    ASSERT_EQ(days_.unjournaled.size(), 1u);
    EXPECT_TRUE(days_.unjournaled[0].starts_with("the journal could not be read ("));
    EXPECT_TRUE(days_.unjournaled[0].ends_with(") — kept as day.json.bad, its pieces recovered from the disk"));
    EXPECT_EQ(days_.plan.closed.size(), 1u);
    EXPECT_EQ(days_.day.ended_by, "killed");
    EXPECT_EQ(read_text(folder() / "day.json.bad-1700000000000"), "{");
}

// Two "day" objects make the whole journal unreadable, rather than one of them quietly winning,
// and the refusal leaves one note.
TEST_F(DayFolder, DuplicateKeyJournalIsRefused) {
    write_text(folder() / "day.json", R"({"day":{},"day":{},"plan":{"pieces":[],"closed":[]}})");
    load_day_journal(days_, env_);
    ASSERT_EQ(days_.unjournaled.size(), 1u);
    EXPECT_NE(days_.unjournaled[0].find("day"), std::string::npos);
}

TEST_F(DayFolder, RunningDayIsClosedByItsEndReason) {
    struct Case {
        const char* ended_by;  // JSON
        const char* want_ended;
        const char* want_closed;
    };
    // An end reason already in the journal is kept, and null becomes "killed". The open meeting
    // gets its own word from it: "person" gives "stop", "limit" stays "limit", and a reason not
    // known here, such as "other", closes the meeting as "killed".
    const Case cases[] = {{"null", "killed", "killed"}, {"\"person\"", "person", "stop"}, {"\"limit\"", "limit", "limit"},
                          {"\"other\"", "other", "killed"}};
    for (const auto& c : cases) {
        fs::remove_all(folder());
        // A fresh state for each case: with the loaded mark of the case before, the load would not
        // read the new journal.
        days_ = DayState{};
        days_.day_folder = root_ / "allday";
        put_piece(4, 300, kStart + 600);
        // Piece 4 was judged speech and opened a meeting; piece 5 is on disk, the journal never saw it.
        write_text(folder() / "day.json",
                   std::string(R"({"day":{"startedAt":1700000000.0,"running":true,"endedBy":)") + c.ended_by +
                       R"(,"nextIndex":5,"unknown":{"a":[1]}},"plan":{"pieces":[{"index":4,"startedAt":1700000300.0,)"
                       R"("endedAt":1700000600.0,"durationSec":300.0,"rate":48000.0,"verdict":"speech","meeting":"old"}],)"
                       R"("open":{"id":"old","startedAt":1700000300.0,"pieces":[4]},"closed":[],"lastHeardAt":1700000600.0}})");
        // 100 s ending at +700, so it starts at +600, just where the meeting was last heard. That
        // is why it joins piece 4 in the meeting "old", moves the end of the day to +700 and makes
        // the next number 6.
        put_piece(5, 100, kStart + 700);
        load_day_journal(days_, env_);
        EXPECT_FALSE(days_.day.running) << c.ended_by;
        EXPECT_EQ(days_.day.ended_by, c.want_ended) << c.ended_by;
        EXPECT_EQ(days_.day.stopped_at, kStart + 700) << c.ended_by;
        EXPECT_EQ(days_.day.next_index, 6u) << c.ended_by;
        ASSERT_EQ(days_.plan.closed.size(), 1u) << c.ended_by;
        EXPECT_EQ(days_.plan.closed[0].pieces, (std::vector<std::uint32_t>{4, 5})) << c.ended_by;
        EXPECT_EQ(days_.plan.closed[0].closed_by, c.want_closed) << c.ended_by;
        EXPECT_TRUE(days_.plan.closed[0].placed) << c.ended_by;
        EXPECT_EQ(journal().find("unknown"), std::string::npos) << "unknown keys are dropped";
    }
}

TEST_F(DayFolder, WritingPieceWhoseFileIsGoneLeavesThePlan) {
    write_text(folder() / "day.json",
               R"({"day":{"startedAt":1700000000.0},"plan":{"pieces":[{"index":2,"startedAt":1700000000.0,)"
               R"("rate":48000.0,"verdict":"writing"},{"index":3,"startedAt":1700000000.0,"rate":48000.0,"verdict":"writing"}],"closed":[]}})");
    write_text(piece(3), "not an ogg file");
    set_file_time(piece(3), kStart + 50);
    load_day_journal(days_, env_);
    // 2 is gone; 3 has no readable length: unreadable, a meeting of its own.
    ASSERT_EQ(days_.plan.closed.size(), 1u);
    EXPECT_EQ(days_.plan.closed[0].closed_by, "unreadable");
    EXPECT_EQ(days_.plan.closed[0].pieces, (std::vector<std::uint32_t>{3}));
    // An unreadable piece counts as kept: it may hold speech, so it is not treated as silence.
    EXPECT_EQ(days_.plan.kept_pieces, 1u);
}

// A piece without audio (the program was killed before the piece's first audio page: an empty file,
// or only its two header pages) is no piece: it is dropped, its file removed, and the meeting before
// it closes as it would have without it (killed at the end of its last piece, not "unreadable").
TEST_F(DayFolder, PieceWithoutAudioIsDroppedAndTheMeetingBeforeItIsKept) {
    struct Case {
        const char* what;
        bool headers;       // the file holds the two header pages (else it is empty)
        bool meeting_open;  // a good 300 s piece opened a meeting before it
    };
    const Case cases[] = {{"empty file after a good piece", false, true},
                          {"header pages after a good piece", true, true},
                          {"empty first piece", false, false},
                          {"header pages as the first piece", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder());
        days_ = DayState{};
        days_.day_folder = root_ / "allday";
        if (c.meeting_open) {
            put_piece(4, 300, kStart + 600);
            write_text(folder() / "day.json",
                       R"({"day":{"startedAt":1700000300.0,"running":true,"nextIndex":6},"plan":{"pieces":[)"
                       R"({"index":4,"startedAt":1700000300.0,"endedAt":1700000600.0,"durationSec":300.0,"rate":48000.0,)"
                       R"("verdict":"speech","meeting":"old"},{"index":5,"startedAt":1700000600.0,"rate":48000.0,)"
                       R"("verdict":"writing"}],"open":{"id":"old","startedAt":1700000300.0,"pieces":[4]},"closed":[],)"
                       R"("lastHeardAt":1700000600.0}})");
        }
        // After a good piece, number 5 is the one the journal lists as "writing". Without a
        // journal the file is found from the disk alone, as piece 0.
        const std::uint32_t empty_one = c.meeting_open ? 5 : 0;
        if (c.headers) {
            fs::create_directories(piece(empty_one).parent_path());
            ASSERT_TRUE(mivo::capture::create_recording_file(piece(empty_one), 9));
        } else {
            write_text(piece(empty_one), "");
        }
        // Later than the end of piece 4 at +600, so that the check of stopped_at below shows that
        // the time of a dropped file does not move the end of the day.
        set_file_time(piece(empty_one), kStart + 606);
        load_day_journal(days_, env_);
        EXPECT_FALSE(fs::exists(piece(empty_one)));
        EXPECT_FALSE(days_.day.running);
        EXPECT_EQ(days_.day.ended_by, "killed");
        EXPECT_TRUE(days_.plan.pieces.empty());
        if (!c.meeting_open) {
            // With its only piece dropped the day has no meeting at all, not even an unreadable
            // one, though it still ends as "killed".
            EXPECT_TRUE(days_.plan.closed.empty());
            EXPECT_FALSE(fs::exists(folder() / "meetings" / "m1.ogg"));
            continue;
        }
        ASSERT_EQ(days_.plan.closed.size(), 1u);
        const Meeting& m = days_.plan.closed[0];
        EXPECT_EQ(m.id, "old");
        EXPECT_EQ(m.pieces, (std::vector<std::uint32_t>{4}));
        EXPECT_EQ(m.closed_by, "killed");
        EXPECT_EQ(m.closed_at, kStart + 600);
        EXPECT_EQ(m.duration_sec, 300.0);
        EXPECT_TRUE(m.placed);
        EXPECT_EQ(days_.day.stopped_at, kStart + 600);
    }
}

// With no journal and no pieces left, a placed meeting is read back from its main file and its
// segments. The main file counts as piece 0 and the segments keep their numbers. The duration is
// 30 + 10 + 10 = 50 s, and the start is the main file's time less its own length: 100 - 30 = +70.
// When it was closed is not known, so closed_at stays empty.
TEST_F(DayFolder, MeetingRebuiltFromItsFiles) {
    write_ogg(folder() / "meetings" / "abc.ogg", 30);
    set_file_time(folder() / "meetings" / "abc.ogg", kStart + 100);
    write_ogg(folder() / "meetings" / "segments" / "abc" / "1.ogg", 10);
    write_ogg(folder() / "meetings" / "segments" / "abc" / "2.ogg", 10);
    load_day_journal(days_, env_);
    ASSERT_EQ(days_.plan.closed.size(), 1u);
    const Meeting& m = days_.plan.closed[0];
    EXPECT_EQ(m.id, "abc");
    EXPECT_EQ(m.pieces, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(m.duration_sec, 50.0);
    EXPECT_EQ(m.wall_sec, 50.0);
    EXPECT_EQ(m.started_at, kStart + 70);
    EXPECT_EQ(m.closed_by, "killed");
    EXPECT_FALSE(m.closed_at);
    EXPECT_TRUE(m.placed);
    EXPECT_FALSE(days_.day.running);
}

TEST_F(DayFolder, WriteFailuresAreCappedButReadFailuresStillNoted) {
    write_text(root_ / "blocker", "a file where the day folder's parent should be");
    days_.day_folder = root_ / "blocker" / "allday";
    // The parent of the day folder is a plain file, so each write fails. Of the 25 failures only
    // the first 20 are noted, which keeps a lasting fault from growing the list without end.
    for (int i = 0; i < 25; ++i) EXPECT_FALSE(write_day_journal(days_));
    EXPECT_EQ(days_.unjournaled.size(), 20u);
    EXPECT_TRUE(days_.unjournaled[0].starts_with("the journal could not be written: "));
    days_.day_folder = root_ / "allday";
    write_text(folder() / "day.json", "[");
    load_day_journal(days_, env_);
    // The note about the unreadable journal goes in as number 21: the cap holds back write
    // failures only.
    EXPECT_EQ(days_.unjournaled.size(), 21u);
}

// Having no folder is not a fault: the write answers false but leaves no note, unlike a write that
// fails on disk.
TEST_F(DayFolder, WriteWithoutFolderDoesNothing) {
    days_.day_folder.reset();
    EXPECT_FALSE(write_day_journal(days_));
    EXPECT_TRUE(days_.unjournaled.empty());
}

TEST_F(DayFolder, SecondLoadOnlyPlacesAndPrunes) {
    put_piece(1, 10, kStart);
    load_day_journal(days_, env_);
    put_piece(9, 10, kStart);  // a later file is not taken in by a later load
    load_day_journal(days_, env_);
    EXPECT_TRUE(days_.plan.pieces.empty());
    // Piece 1 gave 2 on the first load; had the second load taken in piece 9, this would be 10.
    EXPECT_EQ(days_.day.next_index, 2u);
}
