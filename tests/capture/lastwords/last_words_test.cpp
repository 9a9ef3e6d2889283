// The note keeper on a virtual clock and a temporary recordings folder.
#include "capture/lastwords/last_words.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <source_location>
#include <stdexcept>
#include <thread>
#include <atomic>

#include <signal.h>
#include <sys/resource.h>

#include "tests/capture/lastwords/temp_folder.hpp"

namespace mivo::lastwords {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the note keeper through its calls and judges it mainly by the JSON notes it leaves under
// "last-words", read back with the program's own parser. The fixture gives a test its own folder,
// a virtual clock and a keeper built on that clock, so expected times are exact and move only when
// the test moves them. A note's life runs from start, through heartbeats and heard entries, to
// stop, which returns the stem that remove and clear then take. The later tests cover a busy or
// damaged state and the way a fault's place is shortened before the panic hook records it.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LastWordsTest : public ::testing::Test {
protected:
    // A missing file reads as an empty string, which the parser refuses, so the failure is
    // recorded here and a default Note is returned. The caller goes on with that default, and its
    // own expectations may then fail as well.
    Note note_on_disk(const std::string& stem = "meet") {
        auto n = parse_json_text_note(read_all(dir.path / "last-words" / (stem + ".json")));
        EXPECT_TRUE(n.has_value()) << (n ? "" : n.error());
        return n ? *n : Note{};
    }
    testing::TempFolder dir;
    // The first value is wall time in milliseconds, so notes show 1'700'000'000.25 s; the second
    // is where both uptime and awake time begin. The clock is declared before the keeper that uses
    // it, so it is built first and destroyed last.
    VirtualClock clock{1'700'000'000'250, std::chrono::seconds(500)};
    LastWords lw{clock, 321};
};

TEST_F(LastWordsTest, StartWritesAFreshNoteBesideTheRecording) {
    lw.start(dir.path, "meet");
    const Note n = note_on_disk();
    EXPECT_EQ(n.pid, 321u);
    EXPECT_DOUBLE_EQ(n.started_at, 1'700'000'000.25);
    EXPECT_DOUBLE_EQ(n.alive_at, n.started_at);
    EXPECT_DOUBLE_EQ(*n.uptime_sec, 500.0);
    EXPECT_DOUBLE_EQ(*n.awake_sec, 500.0);
    EXPECT_TRUE(n.heard.empty());
    EXPECT_FALSE(fs::exists(dir.path / "last-words" / "meet.json.tmp"));
}

TEST_F(LastWordsTest, HeartbeatRefreshesAliveAndTheClocks) {
    lw.start(dir.path, "meet");
    clock.advance(5s);
    // A sleeping machine moves wall time and uptime but not awake time. With the 5 s before it,
    // uptime becomes 500 + 5 + 60 = 565 while awake time is only 500 + 5 = 505.
    clock.sleep_machine(60s);
    lw.heartbeat();
    const Note n = note_on_disk();
    EXPECT_DOUBLE_EQ(n.alive_at, 1'700'000'065.25);
    EXPECT_DOUBLE_EQ(*n.uptime_sec, 565.0);
    EXPECT_DOUBLE_EQ(*n.awake_sec, 505.0);
}

TEST_F(LastWordsTest, HeartbeatWithoutANoteWritesNothing) {
    lw.heartbeat();
    EXPECT_FALSE(fs::exists(dir.path / "last-words"));
}

// The heartbeat thread sleeps while no note is active, beats every 5 s while one is, and sleeps
// again once the note is gone.
TEST_F(LastWordsTest, HeartbeatsRunOnlyWhileANoteIsActive) {
    std::thread beats([&] { lw.run_heartbeats(); });
    // The thread must already be waiting before time moves; otherwise it could read the clock
    // after the jump and set its deadline from the later time.
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_FALSE(fs::exists(dir.path / "last-words"));
    lw.start(dir.path, "meet");
    const double started = note_on_disk().alive_at;
    for (int beat = 1; beat <= 3; ++beat) {
        ASSERT_TRUE(clock.await_waiters(1));
        clock.advance(kHeartbeat);
        double alive = 0;
        // The beat is written by the other thread in real time, so the note is polled for about
        // two seconds at least before giving up. Comparing doubles with == works here because a
        // quarter second plus multiples of five is held exactly.
        for (int i = 0; i < 2000; ++i) {
            alive = note_on_disk().alive_at;
            if (alive == started + 5.0 * beat) break;
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_DOUBLE_EQ(alive, started + 5.0 * beat) << beat;
    }
    lw.remove("meet");
    // Without a note the thread waits with no deadline again.
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_FALSE(fs::exists(dir.path / "last-words" / "meet.json"));
    // This must come before the join: with no note active the thread waits without a deadline and
    // would not return by itself.
    lw.end_heartbeats();
    beats.join();
}

TEST_F(LastWordsTest, NinthHeardEntryDropsTheOldest) {
    lw.start(dir.path, "meet");
    // The entries n0 to n8 are one more than the eight a note holds, so n0 falls out and n1
    // becomes the front. The last is heard nine seconds after the start, hence 1'700'000'009.25.
    for (int i = 0; i < 9; ++i) {
        clock.advance(1s);
        lw.write_last_word(std::nullopt, "suspend", "n" + std::to_string(i));
    }
    const Note n = note_on_disk();
    ASSERT_EQ(n.heard.size(), 8u);
    EXPECT_EQ(n.heard.front().detail, "n1");
    EXPECT_EQ(n.heard.back().detail, "n8");
    EXPECT_DOUBLE_EQ(n.heard.back().at, 1'700'000'009.25);
}

TEST_F(LastWordsTest, StopForAnotherRecordingOrWithoutNoteWritesNothing) {
    EXPECT_EQ(lw.stop(dir.path / "meet.ogg"), "meet");  // no note: nothing written
    EXPECT_FALSE(fs::exists(dir.path / "last-words"));
    lw.start(dir.path, "meet");
    // The stem comes from the path given, not from the active note, so "other" is returned
    // although "meet" is active and gets no stop entry.
    EXPECT_EQ(lw.stop(dir.path / "other.ogg"), "other");
    EXPECT_TRUE(note_on_disk().heard.empty());
    // A root path has no file name, so its stem is empty.
    EXPECT_EQ(lw.stop(fs::path("/")), "");
}

TEST_F(LastWordsTest, CleanStopLeavesNoNoteAndFailedFinishLeavesItWithStopLast) {
    lw.start(dir.path, "meet");
    const std::string stem = lw.stop(dir.path / "meet.ogg");
    lw.remove(stem);
    // Clearing after a successful remove must be harmless, since the active note is already gone
    // by then.
    lw.clear(stem);
    EXPECT_FALSE(fs::exists(dir.path / "last-words" / "meet.json"));
    EXPECT_FALSE(fs::exists(dir.path / "last-words" / "meet.json.tmp"));
    EXPECT_EQ(lw.active_stem(), std::nullopt);

    lw.start(dir.path, "broken");
    const std::string stem2 = lw.stop(dir.path / "broken.ogg");
    // Clear only ends the note's activity and leaves its file, so the stop entry stays readable
    // for whoever explains the end of this recording.
    lw.clear(stem2);  // finishing failed: no remove
    EXPECT_EQ(lw.active_stem(), std::nullopt);
    const Note n = note_on_disk("broken");
    ASSERT_FALSE(n.heard.empty());
    EXPECT_EQ(n.heard.back().what, "stop");
    // Nothing active any more: later news is not written into the left note.
    lw.write_last_word(std::nullopt, "suspend", std::nullopt);
    EXPECT_EQ(note_on_disk("broken").heard.size(), 1u);
}

TEST_F(LastWordsTest, RemoveOrClearOfAnotherStemKeepsTheNote) {
    lw.start(dir.path, "meet");
    // One wrong stem is a prefix of the active one and the other is its file name; both must miss,
    // so stems are compared whole.
    lw.remove("mee");
    lw.clear("meet.json");
    EXPECT_EQ(lw.active_stem(), "meet");
    EXPECT_TRUE(fs::exists(dir.path / "last-words" / "meet.json"));
}

TEST_F(LastWordsTest, PruneKeepsActiveAndListedStemsAndOtherFiles) {
    lw.start(dir.path, "c");
    const fs::path lwdir = dir.path / "last-words";
    for (const char* name : {"a.json", "b.json.tmp", "d.json", "d.json.tmp", "e.txt"}) std::ofstream(lwdir / name) << "x";
    // The active stem "c" is not in the list and is kept all the same. "d" is neither listed nor
    // active, so it loses both its note and its temporary file, while "e.txt" stays because it has
    // neither ending.
    lw.prune(dir.path, {"a", "b"});
    EXPECT_TRUE(fs::exists(lwdir / "a.json"));
    EXPECT_TRUE(fs::exists(lwdir / "b.json.tmp"));
    EXPECT_TRUE(fs::exists(lwdir / "c.json"));
    EXPECT_TRUE(fs::exists(lwdir / "e.txt"));
    EXPECT_FALSE(fs::exists(lwdir / "d.json"));
    EXPECT_FALSE(fs::exists(lwdir / "d.json.tmp"));
}

TEST_F(LastWordsTest, WallClockBefore1970WritesZero) {
    // Five seconds before the epoch would be -5.0; the note holds 0 instead of a negative time.
    clock.set_wall_ms(-5000);
    lw.start(dir.path, "meet");
    EXPECT_DOUBLE_EQ(note_on_disk().started_at, 0.0);
}

TEST_F(LastWordsTest, NoFolderMeansNoNoteAndNoFailure) {
    // A regular file under the folder's name keeps the folder from being created. Start reports
    // nothing, so the missing active stem is the only sign.
    std::ofstream(dir.path / "last-words") << "a file where the folder should be";
    lw.start(dir.path, "meet");
    EXPECT_EQ(lw.active_stem(), std::nullopt);
}

// A note write the disk refuses (a full disk in the field; here a file size limit of 0 bytes, or a
// folder where the note should be renamed to) fails, keeps the note as it was and leaves no
// "<stem>.json.tmp" behind in the folder.
TEST_F(LastWordsTest, AFailedWriteLeavesNoTemporaryFileAndKeepsTheNote) {
    struct Case {
        const char* what;
        bool size_limit;
        bool note_is_folder;
    };
    for (const Case c : {Case{"the write is refused", true, false}, Case{"the rename is refused", false, true}}) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir.path / "last-words";
        // Each case starts from an empty folder, because the second needs a directory at the very
        // path where the first left a file.
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path note = folder / "meet.json";
        // A file cannot be renamed over a directory, so this case gets past writing the temporary
        // file and fails at the last step.
        if (c.note_is_folder)
            fs::create_directories(note / "inside");
        else
            std::ofstream(note) << "{\"old\":true}";
        Note n;
        n.pid = 7;
        Status st;
        {
            rlimit before{};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
            // Growing a file past the limit raises SIGXFSZ, which ends the process by default.
            // Once it is ignored, the write fails with an error the code can return.
            auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
            if (c.size_limit) {
                rlimit none = before;
                // Only the soft limit drops; the hard limit stays as saved, so the process may
                // raise the soft one again afterwards.
                none.rlim_cur = 0;
                ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
            }
            st = write_last_words_file(n, note, true);
            // The limit is lifted before anything is checked, because it holds for the whole
            // process and would also stop other files from being written.
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
            ::signal(SIGXFSZ, old_handler);
        }
        EXPECT_FALSE(st.has_value());
        EXPECT_FALSE(fs::exists(folder / "meet.json.tmp"));
        if (!c.note_is_folder) {
            EXPECT_EQ(read_all(note), "{\"old\":true}");
        }
    }
}

// A clock whose sleeps return at once, moving its time forward by what was slept.
class SteppingClock final : public Clock {
public:
    std::int64_t wall_ms() const override { return inner.wall_ms(); }
    Nanos awake() const override { return inner.awake(); }
    Nanos boot() const override { return inner.boot(); }
    // Counts each sleep and adds up its length, so a retry loop's pacing can be checked without
    // real waiting.
    void sleep_for(Nanos d) override {
        slept += d;
        ++sleeps;
        inner.advance(d);
    }
    bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Nanos deadline,
                    const std::function<bool()>& pred) override {
        return inner.wait_until(lk, cv, deadline, pred);
    }
    VirtualClock inner;
    Nanos slept{0};
    int sleeps = 0;
};

TEST(LastWordsBusy, BusyLockDropsTheHeardEntryAfterAboutOneSecond) {
    testing::TempFolder dir;
    SteppingClock clock;
    LastWords lw{clock, 1};
    lw.start(dir.path, "meet");
    {
        // This thread keeps the state locked for the whole attempt, which is why the write runs on
        // another thread and is joined before the scope ends.
        auto held = lw.state().lock();
        std::thread other([&] { lw.write_last_word(std::nullopt, "suspend", std::nullopt); });
        other.join();
    }
    // Fifty sleeps adding up to 1000 ms mean a try every 20 ms, after which the entry is dropped
    // instead of blocking the caller any longer.
    EXPECT_EQ(clock.sleeps, 50);
    EXPECT_EQ(clock.slept, std::chrono::milliseconds(1000));
    EXPECT_EQ(lw.active_note()->heard.size(), 0u);
    // With the lock free again the same call succeeds, so giving up once leaves the keeper usable.
    lw.write_last_word(std::nullopt, "suspend", std::nullopt);
    EXPECT_EQ(lw.active_note()->heard.size(), 1u);
}

TEST_F(LastWordsTest, DamagedStateStillTakesHeardEntriesButNothingElse) {
    lw.start(dir.path, "meet");
    {
        auto g = lw.state().lock();
        // Marks the state as damaged while it is locked; the guard then goes out of scope, so the
        // calls below meet a free but damaged state.
        g.poison();
    }
    lw.write_last_word(std::nullopt, "panic", "src/x.cpp:1");
    EXPECT_EQ(note_on_disk().heard.size(), 1u);
    // On a damaged state remove leaves the file and start creates none, while the panic entry
    // above was still written, since that is when it is needed most.
    lw.remove("meet");
    EXPECT_TRUE(fs::exists(dir.path / "last-words" / "meet.json"));
    lw.start(dir.path, "next");
    EXPECT_FALSE(fs::exists(dir.path / "last-words" / "next.json"));
}

TEST(PanicLocation, APathIsToldInTheSourceTree) {
    struct Case {
        const char* file;
        const char* root;
        const char* path;
    };
    // The root matches with or without its closing slash, but only at a folder boundary, so
    // "mivo-old" is not inside "mivo". Only the root is cut off: a later "src" stays. Backslashes
    // become slashes, and leading "./" and "../" steps are dropped.
    const Case cases[] = {
        {"/home/u/mivo/capture/audio/half.cpp", "/home/u/mivo/", "capture/audio/half.cpp"},
        {"/home/u/mivo/capture/audio/half.cpp", "/home/u/mivo", "capture/audio/half.cpp"},
        {"/home/u/src/mivo/src/capture/half.cpp", "/home/u/src/mivo/", "src/capture/half.cpp"},
        {"C:\\build\\mivo\\capture\\half.cpp", "C:\\build\\mivo\\", "capture/half.cpp"},
        // As a compiler cache gives it: relative to the build folder.
        {"../capture/audio/half.cpp", "/home/u/mivo/", "capture/audio/half.cpp"},
        {"./../core/runtime/fault.hpp", "/home/u/mivo/", "core/runtime/fault.hpp"},
        {"capture\\half.cpp", "/home/u/mivo/", "capture/half.cpp"},
        // Outside the tree: kept whole, also beside it under a longer name.
        {"/usr/include/c++/12/bits/shared_ptr.h", "/home/u/mivo/", "/usr/include/c++/12/bits/shared_ptr.h"},
        {"/home/u/mivo-old/capture/half.cpp", "/home/u/mivo/", "/home/u/mivo-old/capture/half.cpp"},
    };
    for (const Case& c : cases) EXPECT_EQ(path_in_source_tree(c.file, c.root), c.path) << c.file;
}

// The place of a fault in this program, as this build compiled it: relative to the source tree,
// with no folder of the machine that built it.
TEST(PanicLocation, ThisBuildsPlacesAreRelativeToTheSourceTree) {
    // The number is passed in rather than taken from the current position, so moving this test
    // within the file does not change the expected text.
    const std::string detail = panic_location_detail(std::source_location::current().file_name(), 12);
    EXPECT_EQ(detail, "tests/capture/lastwords/last_words_test.cpp:12");
}

TEST_F(LastWordsTest, PanicHookWritesAPanicEntry) {
    lw.start(dir.path, "meet");
    last_words_panic_hook(lw, panic_location_detail("../capture/a.cpp", 9));
    // A panic without a known place is still recorded; its detail is left out of the JSON rather
    // than written as null.
    last_words_panic_hook(lw, std::nullopt);
    const Note n = note_on_disk();
    ASSERT_EQ(n.heard.size(), 2u);
    EXPECT_EQ(n.heard[0].what, "panic");
    EXPECT_EQ(n.heard[0].detail, "capture/a.cpp:9");
    EXPECT_EQ(n.heard[1].detail, std::nullopt);
    EXPECT_EQ(read_all(dir.path / "last-words" / "meet.json").find("\"detail\":null"), std::string::npos);
}

}  // namespace
}  // namespace mivo::lastwords
