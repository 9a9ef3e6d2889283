/*
 * Runs the all-day service from its commands down to its worker, with a fake recorder and fake
 * scanners in place of audio. A start opens the fake capture and puts the first piece in the plan
 * as being written. The test then creates piece files and fills in the recorder's news; a tick
 * takes that news, a judge thread scans the finished pieces, and the end of the day stops the
 * capture, sweeps up what is left and closes the meetings. The state they share is reached through
 * days.lock(). Many tests call the tick or end_day directly, while the others run the real worker
 * thread on the virtual clock.
 */
#include "capture/allday/day_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "capture/allday/day_status.hpp"
#include "core/json/writer.hpp"
#include "day_fixture.hpp"

using namespace mivo::allday;
using namespace mivo::allday::testing;
using mivo::json::CallArgs;
using mivo::json::Value;
using mivo::Result;

namespace {

// The commands' arguments read as the command table reads them ("payload"), then their bodies.
Result<std::string> start_all_day(DayService& service, const CallArgs& args) {
    auto arg = mivo::json::read_command_arg_optional<mivo::records::StartDay>("start_all_day", "payload", args);
    if (!arg) return mivo::fail(arg.error());
    return mivo::allday::start_all_day(service, arg->value_or(mivo::records::StartDay{}));
}
Result<std::string> stop_all_day(DayService& service, const CallArgs& args) {
    auto arg = mivo::json::read_command_arg_optional<mivo::records::StopDay>("stop_all_day", "payload", args);
    if (!arg) return mivo::fail(arg.error());
    return mivo::allday::stop_all_day(service, arg->value_or(mivo::records::StopDay{}));
}
Result<std::string> all_day_ack(DayService& service, const CallArgs& args) {
    // Here the payload is required: there is no default meeting to acknowledge, so arguments
    // without it are an error, unlike for start and stop.
    auto arg = mivo::json::read_command_arg<mivo::records::AckDay>("all_day_ack", "payload", args);
    if (!arg) return mivo::fail(arg.error());
    return mivo::allday::all_day_ack(service, *arg);
}

}  // namespace

namespace {

// Holds nothing: FakeCapture ignores the feed it is handed and keeps its data in itself.
struct FakeFeed : CaptureFeed {};

// A recorder that writes nothing by itself: the test says which pieces it closed.
class FakeCapture final : public DayCapture {
public:
    // Taken by start, gone, stop and news, because the worker's thread and the test's own can both
    // call in.
    std::mutex m;
    // The id of the capture now open, empty when there is none. A test sets another id to play a
    // recording that took this one's place.
    std::optional<std::uint64_t> open;
    // Makes gone() true while the id still matches, so that a later stop() still finds the capture
    // and notes it in stopped.
    bool pending_stop = false;
    std::uint64_t next_id = 1;
    std::optional<std::string> start_failure;
    bool leave_empty_file = false;  // a failed start leaves its first piece behind
    std::optional<std::string> stop_failure;
    // The piece number the recorder reports in place of the one it was asked for.
    std::optional<std::uint32_t> writing_instead;
    CaptureNews pending;
    double written = 0;
    std::optional<float> peak = 0.0f;
    std::vector<std::uint64_t> stopped;
    std::uint32_t first_asked = 0;
    std::optional<double> limit_seen;

    Result<StartedCapture> start(const fs::path& dir, std::uint32_t first, const mivo::records::StartDay& req) override {
        std::lock_guard g(m);
        first_asked = first;
        if (start_failure) {
            // The file is left before the failure is returned, as by a recorder that got as far as
            // creating its first piece.
            if (leave_empty_file) write_text(dir / (std::to_string(first) + ".ogg"), "OggS");
            return mivo::fail(*start_failure);
        }
        StartedCapture s;
        s.id = next_id++;
        open = s.id;
        s.feed = std::make_shared<FakeFeed>();
        s.writing = writing_instead.value_or(first);
        s.microphone = true;
        s.system = false;
        // The keys are out of alphabetical order on purpose: the start's answer must pass this
        // text on as it is, while its own keys are sorted.
        s.devices = R"({"zeta":1,"alpha":2})";
        return s;
    }
    bool gone(std::uint64_t id) override {
        std::lock_guard g(m);
        return open != id || pending_stop;
    }
    // Stopping a capture that is no longer the open one succeeds and does nothing, so it leaves no
    // entry in stopped. With a stop_failure set the capture is closed all the same, and the error
    // comes afterwards.
    mivo::Status stop(std::uint64_t id) override {
        std::lock_guard g(m);
        if (open != id) return {};
        stopped.push_back(id);
        open.reset();
        if (stop_failure) return mivo::fail(*stop_failure);
        return {};
    }
    // Hands the pending news over once and clears it, so a second tick does not see the same
    // finished piece again. Whether there is a writer follows from open, not from what the test
    // put in pending.
    CaptureNews news(CaptureFeed&) override {
        std::lock_guard g(m);
        ++news_asked;
        CaptureNews out = std::move(pending);
        pending = CaptureNews{};
        out.has_writer = open.has_value();
        out.current = current;
        return out;
    }
    double written_sec(CaptureFeed&) override { return written; }
    // Returns the peak as it was and then lowers the stored one, so two readings in a row differ
    // even when no new sound comes.
    std::optional<float> take_level(CaptureFeed&) override {
        auto read = peak;
        if (peak) *peak *= kLiveDecay;
        return read;
    }
    // The number news() gives as the piece being written; the tests set it to one past the piece
    // they report as finished.
    std::uint32_t current = 0;
    // Atomic, because a test polls it without the mutex while the worker thread counts it up.
    std::atomic<int> news_asked{0};

    // Meant for use between cases, when no tick is running: it takes no lock. next_id goes on
    // counting, so the capture of a later case does not get an id that was used before.
    void reset() {
        open.reset();
        pending_stop = false;
        start_failure.reset();
        stop_failure.reset();
        writing_instead.reset();
        pending = CaptureNews{};
        written = 0;
        peak = 0.0f;
        stopped.clear();
        current = 0;
    }
};

// Gives the same answer for any file without opening it: 300 s with a first value of 90, which the
// judge takes as speech.
class NoScan final : public PieceScanner {
public:
    std::optional<mivo::records::Scanned> scan(const fs::path&) override {
        return mivo::records::Scanned{300.0, std::vector<std::int32_t>{90}, std::vector<std::int32_t>{0}, std::nullopt};
    }
};

class Worker : public DayFolder {
public:
    void SetUp() override {
        DayFolder::SetUp();
        service = std::make_shared<DayService>();
        service->days.env = env_;
        // The fixture owns the scanner and the capture as plain members, so these pointers carry a
        // deleter that does nothing; the default one would call delete on a member.
        service->days.scanner = std::shared_ptr<PieceScanner>(&scanner, [](PieceScanner*) {});
        service->capture = std::shared_ptr<DayCapture>(&capture, [](DayCapture*) {});
        service->recordings_dir = [this]() -> mivo::Result<fs::path> { return root_; };
    }
    Result<std::string> call_start(const char* args_json = "{}") {
        return start_all_day(*service, CallArgs(Value::parse(args_json)));
    }
    Value status() { return Value::parse(*all_day_status(*service)); }
    std::shared_ptr<DayService> service;
    FakeCapture capture;
    NoScan scanner;
};

}  // namespace

TEST_F(Worker, StartArgumentsAndLimits) {
    struct Case {
        const char* args;
        double limit;
    };
    // A missing, null or empty payload and a limit of zero or below all give the default of 43200
    // s, which is 12 hours. Any positive limit is kept, even half a second.
    const Case cases[] = {{"{}", 43200.0},
                          {R"({"payload":null})", 43200.0},
                          {R"({"payload":{}})", 43200.0},
                          {R"({"payload":{"limitSec":0}})", 43200.0},
                          {R"({"payload":{"limitSec":-5}})", 43200.0},
                          {R"({"payload":{"limitSec":0.5}})", 0.5},
                          {R"({"payload":[3600,null,null]})", 3600.0}};
    for (const auto& c : cases) {
        // A start is refused while a day runs, so the case before is cleared by hand instead of
        // being ended in full.
        service->days.lock()->day.running = false;
        capture.open.reset();
        auto answer = call_start(c.args);
        ASSERT_TRUE(answer) << c.args << ": " << answer.error();
        EXPECT_EQ(service->days.lock()->day.limit_sec, c.limit) << c.args;
    }
    // As an array the payload must give all three fields: [3600,null,null] passed above, but 3600
    // alone is refused, and the error names both the argument and the command.
    auto bad = call_start(R"({"payload":[3600]})");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid args `payload` for command `start_all_day`")) << bad.error();
}

TEST_F(Worker, StartAnswerAndRefusals) {
    auto answer = call_start();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer,
              R"({"closed":[],"devices":{"zeta":1,"alpha":2},"faults":[],"keptPieces":0,"keptSec":0.0,"logSeq":0,)"
              R"("meetingsClosed":0,"microphone":true,"running":true,"silentPieces":0,"silentSec":0.0,)"
              R"("startedAt":1700000000000,"stopping":false,"system":false,"unjournaled":[],"unjournaledCount":0})");
    EXPECT_EQ(call_start().error(), "Записът вече върви.");
    // running is still true here, so this also fixes the order of the checks: a day that is still
    // closing is reported before one that is running.
    service->days.lock()->stopping = true;
    EXPECT_EQ(call_start().error(), "Предишният запис още се затваря.");
    EXPECT_TRUE(fs::is_directory(folder() / "pieces"));
    EXPECT_TRUE(fs::is_directory(folder() / "meetings"));
}

// A start that cannot make the day's folders says so in its first words, a full disk first of all.
TEST_F(Worker, StartWithoutItsFolders) {
    struct Case {
        const char* folder_failure;
        const char* starts;
    };
    // The opening words are chosen from the text of the error. A full disk and a used-up quota
    // both count as "the disk is full"; any other reason gets the plain wording, with the cause
    // after it.
    const Case cases[] = {
        {"could not create the folder \"/d/recordings\": No space left on device",
         "the disk is full: the day's folder could not be made (could not create the folder \"/d/recordings\": No space left on device)"},
        {"could not create the folder \"/d/recordings\": Disk quota exceeded", "the disk is full: the day's folder could not be made ("},
        {"no home folder was found for the data folder (HOME is not set)",
         "the day's folder could not be made: no home folder was found for the data folder (HOME is not set)"},
    };
    for (const auto& c : cases) {
        auto other = std::make_shared<DayService>();
        other->days.env = env_;
        other->capture = service->capture;
        const std::string failure = c.folder_failure;
        other->recordings_dir = [failure]() -> mivo::Result<fs::path> { return mivo::fail(failure); };
        auto answer = start_all_day(*other, CallArgs(Value::parse("{}")));
        ASSERT_FALSE(answer) << c.folder_failure;
        EXPECT_TRUE(answer.error().starts_with(c.starts)) << answer.error();
    }
    // A place of the day's folders that a file holds.
    fs::create_directories(folder());
    // A plain file where a folder should go: the error must name the path that is in the way, and
    // the day must not be left running.
    write_text(folder() / "pieces", "not a folder");
    auto answer = call_start();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("the day's folder could not be made: " + (folder() / "pieces").string() + ": "))
        << answer.error();
    EXPECT_FALSE(service->days.lock()->day.running);
}

TEST_F(Worker, FirstPieceNumber) {
    {
        // The inner block gives the lock back before call_start, which needs it to reach the same
        // state.
        auto g = service->days.lock();
        g->day_folder = folder();
        // Marks the hand-made plan as already loaded, so that the start takes it as it stands
        // instead of rebuilding it from an empty folder.
        g->loaded = true;
        g->day.next_index = 7;
        for (std::uint32_t n : {3, 12}) plan_push_entry(g->plan, n, kStart, kPieceRate);
    }
    capture.writing_instead = 14;
    ASSERT_TRUE(call_start());
    // The plan already holds piece 12, so the start asks for 13 although next_index says 7; using
    // 7 could run into numbers that are taken. The recorder then reports 14, and that is the
    // number the plan follows: the new entry is 14 and the next one 15.
    EXPECT_EQ(capture.first_asked, 13u);
    auto g = service->days.lock();
    EXPECT_EQ(g->day.next_index, 15u);
    EXPECT_EQ(g->plan.pieces.back().index, 14u);
    EXPECT_EQ(g->plan.pieces.back().verdict, Verdict::Writing);
}

// The recorder creates 0.ogg and then refuses. The start must pass the error on word for word,
// take that file away again and leave the day not running, or the next start would be refused.
TEST_F(Worker, FailedStartRemovesOnlyTheEmptyFileItMade) {
    capture.start_failure = "a recording is already open";
    capture.leave_empty_file = true;
    auto answer = call_start();
    EXPECT_EQ(answer.error(), "a recording is already open");
    EXPECT_FALSE(fs::exists(piece(0)));
    EXPECT_FALSE(service->days.lock()->day.running);
    // A file that was there before the start is never removed.
    write_text(piece(0), "OggS");
    EXPECT_FALSE(call_start());
    EXPECT_TRUE(fs::exists(piece(0)));
}

TEST_F(Worker, TicksTakeNewsEndOnLimitOrWhenTheRecordingIsGone) {
    struct Case {
        const char* name;
        void (*change)(FakeCapture&);
        const char* ended;
        const char* closing;
    };
    // Reaching the limit exactly is enough: 60 s written against a limit of 60. The other two make
    // gone() true in different ways, and both count as ended by a person, which closes the meeting
    // as "stop".
    const Case cases[] = {
        {"limit reached", [](FakeCapture& c) { c.written = 60; }, "limit", "limit"},
        {"tray stop", [](FakeCapture& c) { c.pending_stop = true; }, "person", "stop"},
        {"another recording", [](FakeCapture& c) { c.open = 99; }, "person", "stop"},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder());
        // Also clears the loaded mark, so that the next start reads the emptied folder and not the
        // plan of the case before.
        service->days.lock().operator*() = DayState{};
        capture.reset();
        ASSERT_TRUE(call_start(R"({"payload":{"limitSec":60}})")) << c.name;
        put_piece(0, 300, kStart + 300);
        capture.pending.finished = {{piece(0), 300, kStart + 300, 0}};
        capture.current = 1;
        day_worker_tick(service);  // takes the news; the judge thread judges piece 0
        // Waits at most 500 times 2 ms, about a second. The lock is taken anew for each look and
        // released before the sleep, so the judge can get in to store its verdict.
        for (int i = 0; i < 500 && service->days.lock()->judging; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Changed only after piece 0 has been judged, so that the second tick finds the meeting
        // already open and has to close it.
        c.change(capture);
        day_worker_tick(service);
        auto g = service->days.lock();
        EXPECT_FALSE(g->day.running) << c.name;
        EXPECT_EQ(g->day.ended_by, c.ended) << c.name;
        ASSERT_EQ(g->plan.closed.size(), 1u) << c.name;
        EXPECT_EQ(g->plan.closed[0].closed_by, c.closing) << c.name;
        EXPECT_EQ(g->plan.closed[0].pieces, std::vector<std::uint32_t>{0}) << c.name;
        // Piece 1 was being written and has no file: the sweep drops it.
        EXPECT_TRUE(g->plan.pieces.empty()) << c.name;
        EXPECT_FALSE(g->capture_shared) << c.name;
        // With another recording open, the fake's stop() does not match the id and notes nothing:
        // the end of this day must not close somebody else's capture.
        EXPECT_EQ(capture.stopped.size(), std::string(c.name) == "another recording" ? 0u : 1u) << c.name;
    }
}

// The judge's scans during the day are background work; the scans the day's end waits for are not,
// and after the end the scanner is back to background work.
TEST_F(Worker, TheScansTheEndOfADayWaitsForAreNotBackgroundWork) {
    // Notes at each scan whether a person was waiting at that moment. It has its own mutex because
    // the judge thread scans while another thread may set the flag.
    struct Told final : PieceScanner {
        std::mutex m;
        bool waits = false;
        std::vector<bool> seen;
        std::optional<mivo::records::Scanned> scan(const fs::path&) override {
            std::lock_guard g(m);
            seen.push_back(waits);
            return mivo::records::Scanned{300.0, std::vector<std::int32_t>{90}, std::vector<std::int32_t>{0}, std::nullopt};
        }
        void set_person_waits(bool w) override {
            std::lock_guard g(m);
            waits = w;
        }
    } told;
    service->days.scanner = std::shared_ptr<PieceScanner>(&told, [](PieceScanner*) {});
    ASSERT_TRUE(call_start());
    put_piece(0, 300, kStart + 300);
    capture.pending.finished = {{piece(0), 300, kStart + 300, 0}};
    capture.current = 1;
    day_worker_tick(service);  // the judge thread scans piece 0
    for (int i = 0; i < 500 && service->days.lock()->judging; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    put_piece(1, 100, kStart + 400);  // still being written when the day ends: the sweep scans it
    end_day(*service, "person", false);
    std::lock_guard g(told.m);
    EXPECT_EQ(told.seen, (std::vector<bool>{false, true}));
    EXPECT_FALSE(told.waits);
}

// A recorder that fails to stop must not keep the day open: the error is kept as a fault, with
// words before it that say where it arose, and the day still ends.
TEST_F(Worker, StopFailureBecomesAFault) {
    ASSERT_TRUE(call_start());
    capture.stop_failure = "mixer lock was poisoned";
    end_day(*service, "person", false);
    auto g = service->days.lock();
    EXPECT_EQ(g->day.faults, std::vector<std::string>{"closing the capture: mixer lock was poisoned"});
    EXPECT_FALSE(g->day.running);
}

// stop_all_day does not end the day itself: it sends a request to the worker and waits, so the
// thread must be running first. The answer is the status after the end, hence stopping is already
// false again.
TEST_F(Worker, StopThroughTheWorkerThread) {
    auto thread = start_day_worker(service);
    ASSERT_TRUE(thread);
    ASSERT_TRUE(call_start());
    auto stopped = stop_all_day(*service, CallArgs(Value::parse(R"({"payload":null})")));
    ASSERT_TRUE(stopped) << stopped.error();
    auto st = Value::parse(*stopped);
    EXPECT_EQ(st["running"], false);
    EXPECT_EQ(st["stopping"], false);
    EXPECT_EQ(st["endedBy"], "person");
    // A second stop finds no running day and still answers.
    EXPECT_TRUE(stop_all_day(*service, CallArgs(Value::parse("{}"))));
    // Closing the channel is what lets the worker's thread finish, so it must come before the
    // join. A stop asked for after that is refused at once instead of waiting for an answer.
    service->channel->close();
    thread->join();
    auto after = stop_all_day(*service, CallArgs());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "the all-day worker is not running, so the day could not be stopped");
}

// Without a running day the worker sleeps with no deadline; a start wakes it, and it then looks at
// the day's capture once a second.
TEST_F(Worker, TheWorkerSleepsWithoutADayAndTicksEverySecondWhileOneRuns) {
    auto thread = start_day_worker(service);
    ASSERT_TRUE(thread);
    // Waits until the worker is really asleep on the clock. An hour then passes without a look at
    // the capture, and the worker goes back to sleep.
    ASSERT_TRUE(clock_.await_waiters(1));
    clock_.advance(std::chrono::hours(1));
    ASSERT_TRUE(clock_.await_waiters(1));
    EXPECT_EQ(capture.news_asked.load(), 0);
    ASSERT_TRUE(call_start());
    // Polls for up to about two seconds of real time and then compares for equality, so one tick
    // too many fails as well as one too few.
    auto asked = [&](int n) {
        for (int i = 0; i < 2000 && capture.news_asked.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return capture.news_asked.load() == n;
    };
    EXPECT_TRUE(asked(1));  // at once, with no time passing
    for (int n = 2; n <= 4; ++n) {
        // The clock may move only once the worker sleeps again; moved earlier, the time could pass
        // before the next deadline is set, and the tick would not come.
        ASSERT_TRUE(clock_.await_waiters(1));
        clock_.advance(kDayTick);
        EXPECT_TRUE(asked(n)) << n;
    }
    service->channel->close();
    thread->join();
}

// The request goes into a channel that no thread reads, so the caller can only run into its time
// limit. The virtual clock jumps by kStopWait once the caller is waiting, and the test spends no
// real time on it. The answer is read after the join, when the caller's thread has finished
// writing it.
TEST_F(Worker, StopWaitIsBounded) {
    service->channel = std::make_shared<DayChannel>(clock_);  // nobody receives
    std::optional<Result<std::string>> answer;
    std::thread caller([&] { answer = stop_all_day(*service, CallArgs()); });
    ASSERT_TRUE(clock_.await_waiters(1));
    clock_.advance(kStopWait);
    caller.join();
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), "the all-day worker did not finish stopping the day in time");
}

// The channel closes while the caller is already waiting. That has its own message, apart from the
// one for a worker that was not running to begin with and the one for a wait that ran out.
TEST_F(Worker, DroppedStopRequestAnswersAFailure) {
    service->channel = std::make_shared<DayChannel>(clock_);
    std::optional<Result<std::string>> answer;
    std::thread caller([&] { answer = stop_all_day(*service, CallArgs()); });
    ASSERT_TRUE(clock_.await_waiters(1));
    service->channel->close();  // the worker ended with the request unhandled
    caller.join();
    EXPECT_EQ(answer->error(), "the all-day worker ended before it stopped the day");
}

TEST_F(Worker, KeepHeldTurnsSilentPiecesIntoNotes) {
    class Silent final : public PieceScanner {
    public:
        std::optional<mivo::records::Scanned> scan(const fs::path&) override {
            return mivo::records::Scanned{300.0, std::vector<std::int32_t>{0}, std::vector<std::int32_t>{0}, std::nullopt};
        }
    } silent;
    for (bool keep : {true, false}) {
        fs::remove_all(folder());
        service->days.lock().operator*() = DayState{};
        capture.reset();
        service->days.scanner = std::shared_ptr<PieceScanner>(&silent, [](PieceScanner*) {});
        ASSERT_TRUE(call_start());
        // The piece is never reported as finished, so it is first judged in the sweep at the end
        // of the day. With keep set, the silent piece becomes a meeting closed as "notes"; without
        // it, no meeting is made.
        put_piece(0, 300, kStart + 300);
        end_day(*service, "person", keep);
        auto g = service->days.lock();
        EXPECT_EQ(g->plan.closed.size(), keep ? 1u : 0u) << keep;
        if (keep) {
            EXPECT_EQ(g->plan.closed[0].closed_by, "notes");
        }
    }
}

TEST_F(Worker, LiveViewAndAck) {
    EXPECT_EQ(all_day_live(*service), R"({"level":0.0,"running":false,"writtenSec":0.0})");
    ASSERT_TRUE(call_start());
    capture.peak = 1.7f;
    capture.written = 12.5;
    // The level shown is held to 1.0, but the fading works on the raw peak: 1.7 falls to 0.935,
    // not 1.0 to 0.55.
    EXPECT_EQ(all_day_live(*service), R"({"level":1.0,"running":true,"startedAt":1700000000000,"writtenSec":12.5})");
    EXPECT_FLOAT_EQ(*capture.peak, 0.935f);
    // Read before the next call, since that call returns this value and then lowers the stored
    // peak again.
    const double held = static_cast<double>(*capture.peak);
    auto second = Value::parse(all_day_live(*service));
    EXPECT_EQ(second["level"].get<double>(), held);
    // A day that is stopping is shown like no day at all, although running is still true: no
    // level, no start time and nothing written.
    service->days.lock()->stopping = true;
    EXPECT_EQ(all_day_live(*service), R"({"level":0.0,"running":false,"writtenSec":0.0})");
    service->days.lock()->stopping = false;

    {
        auto g = service->days.lock();
        Meeting placed{.id = "a", .placed = true};
        Meeting unplaced{.id = "b", .pieces = {77}};  // its piece is nowhere: it stays unplaced
        // "a" is in the list twice and its one acknowledgement must remove both. "b" stays, as it
        // is not placed yet, and the unknown "zzz" still gets an ok, so repeating an
        // acknowledgement does no harm.
        g->plan.closed = {placed, unplaced, placed};
    }
    for (const char* id : {"a", "b", "zzz"}) {
        auto ok = all_day_ack(*service, CallArgs(Value::parse(std::string(R"({"payload":{"id":")") + id + "\"}}")));
        ASSERT_TRUE(ok);
        EXPECT_EQ(*ok, R"({"ok":true})");
    }
    auto g = service->days.lock();
    ASSERT_EQ(g->plan.closed.size(), 1u);
    EXPECT_EQ(g->plan.closed[0].id, "b");
    g.unlock();
    auto missing = all_day_ack(*service, CallArgs(Value::parse("{}")));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing required key payload"), std::string::npos);
}

TEST_F(Worker, StatusOfAnEmptyFolderAndFolderFailure) {
    EXPECT_EQ(*all_day_status(*service),
              R"({"closed":[],"logSeq":0,"running":false,"stopping":false,"unjournaled":[],"unjournaledCount":0})");
    // The status looks up the folder by itself, without a start before it, and passes a failure to
    // find it on unchanged.
    auto other = std::make_shared<DayService>();
    other->recordings_dir = []() -> mivo::Result<fs::path> { return mivo::fail("no home folder"); };
    EXPECT_EQ(all_day_status(*other).error(), "no home folder");
}

// A short day on the virtual clock: four pieces (speech, speech, silent, silent), closed by the day's
// limit. Its journal and status are compared byte for byte with the files in golden/.
TEST_F(Worker, GoldenDay) {
    class Pattern final : public PieceScanner {
    public:
        std::optional<mivo::records::Scanned> scan(const fs::path& piece) override {
            // The file's number decides: pieces 0 and 1 get 70 and count as speech, the later ones
            // get 5 and count as silent.
            const bool speech = piece.stem() == "0" || piece.stem() == "1";
            return mivo::records::Scanned{300.0, std::vector<std::int32_t>{speech ? 70 : 5}, std::vector<std::int32_t>{4}, std::nullopt};
        }
    } pattern;
    service->days.scanner = std::shared_ptr<PieceScanner>(&pattern, [](PieceScanner*) {});
    // 1200 s is four pieces of 300 s, so the fourth tick takes the news of the last piece and
    // reaches the limit at once.
    ASSERT_TRUE(call_start(R"({"payload":{"limitSec":1200}})"));
    for (std::uint32_t n = 0; n < 4; ++n) {
        // The clock moves along with the pieces, so the times taken from it agree with the ends of
        // the files and come out the same on each run.
        clock_.advance(std::chrono::seconds(300));
        const double end = kStart + (n + 1) * 300.0;
        put_piece(n, 300, end);
        capture.pending.finished = {{piece(n), 300, end, n}};
        capture.current = n + 1;
        capture.written = (n + 1) * 300.0;
        day_worker_tick(service);
        // The next piece waits until this one has been judged, for about a second at most;
        // otherwise the timing of the threads could change what the journal holds.
        for (int i = 0; i < 1000 && service->days.lock()->judging; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto g = service->days.lock();
    ASSERT_FALSE(g->day.running);
    const std::string status = mivo::json::write_value(day_status(*g)) + "\n";
    const std::string day = journal() + "\n";
    const fs::path golden = fs::path(MIVO_SOURCE_DIR) / "tests/capture/allday/golden";
    std::string shown_status = status;
    // The day folder is a temporary one: the golden file names it "<day>".
    for (std::size_t at; (at = shown_status.find(folder().string())) != std::string::npos;)
        shown_status.replace(at, folder().string().size(), "<day>");
    // With this variable set, the golden files are rewritten first, and the checks below then
    // compare the output with itself. Look through the changed files before keeping them.
    if (std::getenv("MIVO_WRITE_GOLDEN")) {
        write_text(golden / "day.json", day);
        write_text(golden / "status.json", shown_status);
    }
    EXPECT_EQ(day, read_text(golden / "day.json"));
    EXPECT_EQ(shown_status, read_text(golden / "status.json"));
}
