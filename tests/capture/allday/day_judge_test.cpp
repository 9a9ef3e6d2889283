/*
 * Hands capture news to a Days value, lets a scanner answer for each queued piece, and checks the
 * verdicts, plan, faults and files that follow. The longer tests share one path: take_capture_news
 * fills the scan queue, judge_queued_pieces empties it and groups the pieces into meetings, and
 * the result is read under the lock. Each test lets go of its guard before it calls a function
 * that works on the same Days. Answers come from a table by file name, except in the last test,
 * which runs shell scripts as real child processes.
 */
#include "capture/allday/day_judge.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>

#include "capture/allday/child_scanner.hpp"
#include "capture/encode/piece_files.hpp"
#include "day_fixture.hpp"
#include "tests/support/temp_dir.hpp"

using namespace mivo::allday;
using namespace mivo::allday::testing;

namespace {

using Scores = std::optional<std::vector<std::int32_t>>;

mivo::records::Scanned answer(std::optional<double> d, Scores left, Scores right) { return mivo::records::Scanned{d, std::move(left), std::move(right), std::nullopt}; }

// Answers from a table by file name; a missing name gives no answer.
class TableScanner final : public PieceScanner {
public:
    std::map<std::string, mivo::records::Scanned> answers;
    // Names are noted before the lookup, so a scan without an answer is listed too, and the order
    // of the calls can be checked.
    std::vector<std::string> scanned;
    std::optional<mivo::records::Scanned> scan(const std::filesystem::path& piece) override {
        scanned.push_back(piece.filename().string());
        auto it = answers.find(piece.filename().string());
        if (it == answers.end()) return std::nullopt;
        return it->second;
    }
};

class Judge : public DayFolder {
public:
    // The tests below work on days, not on the base fixture's days_, so the folder, the clock and
    // the id maker are copied over after the base has set them up.
    void SetUp() override {
        DayFolder::SetUp();
        auto g = days.lock();
        g->day_folder = folder();
        days.env = env_;
        // The scanner is a member of the fixture, so the shared pointer gets a deleter that does
        // nothing; the default one would delete an object that was not made with new.
        days.scanner = std::shared_ptr<PieceScanner>(&scanner, [](PieceScanner*) {});
    }
    Days days;
    TableScanner scanner;
};

}  // namespace

TEST(Verdicts, FromTheScanAnswer) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::optional<mivo::records::Scanned> a;
        Verdict want;
    };
    // One score of 20 on either side makes speech, while 19 stays silent. A side that is absent
    // counts as speech. A side that is present but empty is unreadable, unless the piece is short:
    // 1.5 s is, 5 s is not. NaN fails every ordered comparison, so it does not pass as short.
    // Without a duration even scores of 90 are unreadable, yet no answer at all is speech, so that
    // a failed scan does not lose audio as silence.
    const Case cases[] = {
        {"every window below 20", answer(5, {{0, 12, 19}}, {{19, 2}}), Verdict::Silent},
        {"one window at 20", answer(5, {{0, 20}}, {{0}}), Verdict::Speech},
        {"left absent", answer(5, std::nullopt, {{0}}), Verdict::Speech},
        {"empty left, short piece", answer(1.5, {{}}, {{3}}), Verdict::Speech},
        {"empty left, long piece", answer(5, {{}}, {{3}}), Verdict::Unreadable},
        {"empty right, NaN length is not short", answer(nan, {{3}}, {{}}), Verdict::Unreadable},
        {"no duration", answer(std::nullopt, {{90}}, {{90}}), Verdict::Unreadable},
        {"no answer", std::nullopt, Verdict::Speech},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict_of(c.a), c.want) << c.name;
}

TEST_F(Judge, IntakeQueuesClosedPiecesAndEntersTheCurrentOne) {
    {
        auto g = days.lock();
        // Piece 4 is in the plan already and piece 5 is not, so the news must update one entry and
        // create the other without doubling piece 4.
        plan_push_entry(g->plan, 4, kStart, kPieceRate);
        g->day.next_index = 5;
    }
    CaptureNews news;
    news.has_writer = true;
    news.finished = {{piece(4), 300, kStart + 300, 4}, {piece(5), 300, kStart + 600, 5}};
    news.problems = {"p1"};
    news.current = 6;
    take_capture_news(days, news);
    auto g = days.lock();
    ASSERT_EQ(g->plan.pieces.size(), 3u);
    EXPECT_EQ(g->plan.pieces[1].index, 5u);
    // Piece 5 had no entry, so its start is worked out from its end and length: kStart + 600 -
    // 300.
    EXPECT_EQ(g->plan.pieces[1].started_at, kStart + 300);
    EXPECT_EQ(g->plan.pieces[2].index, 6u);
    // The piece being written starts where the last finished one ended.
    EXPECT_EQ(g->plan.pieces[2].started_at, kStart + 600);
    // One past the current piece, 6, so that no number is given out twice.
    EXPECT_EQ(g->day.next_index, 7u);
    ASSERT_EQ(g->scan_queue.size(), 2u);
    EXPECT_EQ(g->scan_queue[0].index, 4u);
    EXPECT_EQ(g->day.faults, std::vector<std::string>{"p1"});
    // One write covers the whole news, not one for each piece or problem.
    EXPECT_EQ(g->journal_writes, 1u);
}

TEST_F(Judge, IntakeWhileStoppingAndWhenFull) {
    {
        auto g = days.lock();
        g->stopping = true;
        // The fault list holds at most 50, so the new problem has no room and is left out.
        g->day.faults.assign(50, "old");
    }
    CaptureNews news;
    news.has_writer = true;
    news.problems = {"dropped"};
    news.current = 9;
    take_capture_news(days, news);
    auto g = days.lock();
    // While the day is stopping, the current piece 9 gets no entry, though the journal is still
    // written.
    EXPECT_TRUE(g->plan.pieces.empty());
    EXPECT_EQ(g->day.faults.size(), 50u);
    EXPECT_EQ(g->journal_writes, 1u);
    // The guard has to go before the next call, which works on the same Days.
    g.unlock();
    CaptureNews poisoned;
    poisoned.poisoned = true;
    take_capture_news(days, poisoned);
    // Poisoned news writes nothing: the count is still the one from the call before.
    EXPECT_EQ(days.lock()->journal_writes, 1u);
}

TEST_F(Judge, QueuedPiecesAreJudgedInOrderAndMeetingsPlaced) {
    // Real files are needed here because closing the meeting also moves its piece into the
    // meetings folder.
    for (std::uint32_t n : {1, 2, 3}) put_piece(n, 300, kStart + n * 300.0);
    // Piece 1 is speech and ends at kStart + 300. Pieces 2 and 3 are silent and end at kStart +
    // 900, which is 600 s after the last speech, so the meeting closes.
    scanner.answers["1.ogg"] = answer(300, {{50}}, {{0}});
    scanner.answers["2.ogg"] = answer(300, {{1}}, {{1}});
    scanner.answers["3.ogg"] = answer(300, {{1}}, {{2}});
    CaptureNews news;
    news.has_writer = true;
    news.current = 4;
    for (std::uint32_t n : {1, 2, 3}) news.finished.push_back({piece(n), 300, kStart + n * 300.0, n});
    take_capture_news(days, news);
    judge_queued_pieces(days);
    EXPECT_EQ(scanner.scanned, (std::vector<std::string>{"1.ogg", "2.ogg", "3.ogg"}));
    auto g = days.lock();
    EXPECT_TRUE(g->scan_queue.empty());
    ASSERT_EQ(g->plan.closed.size(), 1u);
    EXPECT_EQ(g->plan.closed[0].closed_by, "silence");
    EXPECT_TRUE(g->plan.closed[0].placed);
    EXPECT_TRUE(fs::exists(folder() / "meetings" / "m1.ogg"));
    EXPECT_EQ(g->plan.silent_pieces, 2u);
}

// Four 300 s pieces written by the capture on a wall clock that runs a little slow against the audio
// (299.999 s a piece, as a real machine can): speech, two silent pieces, speech. The pieces' times
// come from the audio written, so the two silent pieces make exactly the 600 s that close the first
// meeting with "silence", and the last piece opens a meeting of its own.
TEST_F(Judge, WholePiecesAddUpExactlyToTheSilenceThatClosesAMeeting) {
    using namespace std::chrono_literals;
    auto opened = mivo::capture::open_piece(folder() / "pieces", 0, clock_);
    ASSERT_TRUE(opened) << opened.error();
    {
        auto g = days.lock();
        plan_push_entry(g->plan, 0, unix_now_secs(clock_), kPieceRate);  // as the day's start enters it
    }
    const std::uint8_t packet[3] = {0xF8, 0xFF, 0xFE};
    std::uint64_t total = 0;
    // 15,000 packets of 20 ms are 300 s of audio, so the loop writes exactly four pieces.
    for (int k = 0; k < 4 * 15'000; ++k) {
        // One packet in each piece takes 19 ms on the clock, which gives the 299.999 s. End times
        // read from the clock would leave the two silent pieces 2 ms short of 600 s, and the
        // meeting would stay open.
        clock_.advance(k % 15'000 == 7'000 ? 19ms : 20ms);
        total += 960;
        // The total runs over all pieces, while a file's granules start at zero, so the start of
        // the current piece is taken off.
        ASSERT_TRUE(opened->writer.write_packet(packet, total - opened->pieces.start_granule));
        mivo::capture::rotate_piece(opened->pieces, opened->writer, total);
    }
    CaptureNews news;
    news.has_writer = true;
    news.current = opened->pieces.current;
    for (const auto& c : opened->pieces.closed) news.finished.push_back({c.path, c.duration_sec, c.ended_at, c.number});
    // The last packet brings the total to 1200 s, and the rotation after it closes the fourth
    // piece too.
    ASSERT_EQ(news.finished.size(), 4u);
    // Compared exactly: a small drift here would be enough to miss the 600 s limit.
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(news.finished[i].ended_at - news.finished[i - 1].ended_at, 300.0) << i;
    scanner.answers["0.ogg"] = answer(300, {{80}}, {{0}});
    scanner.answers["1.ogg"] = answer(300, {{1}}, {{1}});
    scanner.answers["2.ogg"] = answer(300, {{1}}, {{1}});
    scanner.answers["3.ogg"] = answer(300, {{80}}, {{0}});
    take_capture_news(days, news);
    judge_queued_pieces(days);
    auto g = days.lock();
    ASSERT_EQ(g->plan.closed.size(), 1u);
    EXPECT_EQ(g->plan.closed[0].closed_by, "silence");
    EXPECT_EQ(g->plan.closed[0].pieces, std::vector<std::uint32_t>{0});
    // Piece 0 is the last one heard, so the closing time is its end plus 600 s, which is also
    // where silent piece 2 ends.
    EXPECT_EQ(g->plan.closed[0].closed_at, news.finished[0].ended_at + 600.0);
    ASSERT_TRUE(g->plan.open);
    EXPECT_EQ(g->plan.open->pieces, std::vector<std::uint32_t>{3});
}

// The answer table is left empty, so both pieces count as speech. The length then comes from the
// Ogg pages, 42 s for piece 1 against the queue's 300; piece 2 has no readable pages and keeps the
// queue's 300.
TEST_F(Judge, NoAnswerIsSpeechWithTheLengthFromTheFileOrTheQueue) {
    put_piece(1, 42, kStart + 300);
    write_text(piece(2), "garbage");
    CaptureNews news;
    news.finished = {{piece(1), 300, kStart + 300, 1}, {piece(2), 300, kStart + 600, 2}};
    take_capture_news(days, news);
    judge_queued_pieces(days);
    auto g = days.lock();
    ASSERT_EQ(g->plan.pieces.size(), 2u);
    EXPECT_EQ(g->plan.pieces[0].verdict, Verdict::Speech);
    EXPECT_EQ(g->plan.pieces[0].duration_sec, 42.0);
    EXPECT_EQ(g->plan.pieces[1].verdict, Verdict::Speech);
    EXPECT_EQ(g->plan.pieces[1].duration_sec, 300.0);
}

TEST_F(Judge, SweepScansWritingPiecesAndDropsGoneOnes) {
    put_piece(7, 60, kStart + 60);
    {
        auto g = days.lock();
        plan_push_entry(g->plan, 9, kStart, kPieceRate);  // its file is gone
        plan_push_entry(g->plan, 7, kStart, kPieceRate);
    }
    // Says 61 s where the file's pages say 60, so the check below shows that a scan answer wins
    // over the file.
    scanner.answers["7.ogg"] = answer(61, {{0}}, {{0}});
    scan_new_pieces(days);
    // Piece 9 leaves the plan without reaching the scanner.
    EXPECT_EQ(scanner.scanned, std::vector<std::string>{"7.ogg"});
    auto g = days.lock();
    ASSERT_EQ(g->plan.pieces.size(), 1u);
    EXPECT_EQ(g->plan.pieces[0].verdict, Verdict::Silent);
    EXPECT_EQ(g->plan.pieces[0].duration_sec, 61.0);
    // No capture news gave an end for this piece; it is the file's last write time, which
    // put_piece set.
    EXPECT_EQ(g->plan.pieces[0].ended_at, kStart + 60);
}

namespace {

// The production scanner over scripted children: the answer line is read and the child's scratch
// folder ("mivo-scan-<pid>" in the temporary folder) is gone after every scan, answered or not; a
// child that crashes or prints nothing readable gives no answer, which judges as speech.
TEST(ChildScanners, ReadTheAnswerAndLeaveNoScratchFolder) {
    mivo::test_support::TempDir dir;
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    struct Case {
        const char* name;
        std::string body;
        std::optional<double> duration;  // none: no answer
    };
    // In the script $$ is the shell's own process id. The file inside keeps the folder from being
    // empty, so removing it takes a recursive delete.
    const std::string make_scratch = "d=\"$TMPDIR/mivo-scan-$$\"; mkdir -p \"$d\"; echo x > \"$d/f\"\n";
    const Case cases[] = {
        {"answers", make_scratch + "echo 'noise'; echo '{\"durationSec\":300.0,\"left\":[1],\"right\":[2],\"why\":null}'", 300.0},
        {"crashes", make_scratch + "kill -SEGV $$", std::nullopt},
        {"garbled", make_scratch + "echo '{\"durationSec\":'", std::nullopt},
    };
    ::setenv("TMPDIR", tmp.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path prog = dir.path() / (std::string(c.name) + ".sh");
        // The temporary stream closes at the end of this statement, so the script is whole before
        // it is made executable and run.
        std::ofstream(prog) << "#!/bin/sh\n" << c.body << "\n";
        ::chmod(prog.c_str(), 0755);
        // Real children take real time, so the system clock is used instead of the virtual one.
        ChildScanner scanner(mivo::system_clock(), mivo::capture::ScanChildSettings{prog});
        // The piece need not exist, since the scripts do not look at their arguments.
        const auto answer = scanner.scan(dir.path() / "7.ogg");
        EXPECT_EQ(answer.has_value(), c.duration.has_value());
        if (answer && c.duration) {
            EXPECT_EQ(answer->duration_sec, c.duration);
        }
        // The scripted scores 1 and 2 are below 20, so a read answer is silent; a lost one turns
        // to speech.
        EXPECT_EQ(verdict_of(answer), c.duration ? Verdict::Silent : Verdict::Speech);
        EXPECT_TRUE(fs::is_empty(tmp)) << "a scratch folder was left behind";
    }
    ::unsetenv("TMPDIR");
}

}  // namespace
