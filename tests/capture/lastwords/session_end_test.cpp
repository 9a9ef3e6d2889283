// How a previous run ended: the rules, the filled fields, the explainer's retries and memory, and the
// journal as the record of crashes.
#include "capture/lastwords/session_end.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "capture/lastwords/journal_crash_log.hpp"
#include "tests/capture/lastwords/temp_folder.hpp"

namespace mivo::lastwords {
namespace {

namespace fs = std::filesystem;
using Kind = EventLogAnswer::Kind;

// Checks how the end of an earlier run is worked out from three sources: its note, the machine's
// clocks now and the system's crash record. The decision rules are tested first with plain values,
// then the explainer that reads a note, asks the record again while the note is fresh and keeps
// its answer. The last tests cover the journal as that record, from parsing its output to running
// a script in place of the tool. Clocks that advance when slept on keep the waits short.
Note base_note() {
    Note n;
    n.pid = 77;
    n.started_at = 400;
    n.alive_at = 500;
    n.uptime_sec = 100;
    n.awake_sec = 90;
    return n;
}
// Readings at which the boot moment is unchanged (400 both times) and nothing slept.
MachineNow same_boot() { return MachineNow{600, 200, 190}; }

TEST(SessionEndRules, FirstRuleThatAppliesWins) {
    struct Case {
        const char* name;
        std::vector<Heard> heard;
        EventLogAnswer answer;
        MachineNow now;
        const char* cause;
        std::optional<std::string> detail;
    };
    const EventLogAnswer nothing{Kind::NothingFound, ""};
    const EventLogAnswer crash{Kind::Crash, "mivo SIGSEGV"};
    // Ages are counted back from the last sign of life at 500. A panic at 490 is 10 s old and
    // decides; one at 475 is 25 s old and does not. The later entry in the list counts, so the
    // panic at 470 hides the one at 495. A session end still counts at 19 s but not at 21 s. The
    // boot moment is wall time minus uptime: 600 - 330 = 270 against 400 before, a move of 130 s,
    // means a restart.
    const Case cases[] = {
        {"recent panic beats the record", {{"panic", 490, "src/a.cpp:3"}}, crash, same_boot(), "crash", "src/a.cpp:3"},
        {"old panic: the record's crash", {{"panic", 475, "src/a.cpp:3"}}, crash, same_boot(), "crash", "mivo SIGSEGV"},
        {"newer old panic hides an older one", {{"panic", 495, "x"}, {"panic", 470, "y"}}, nothing, same_boot(), "killed", std::nullopt},
        {"hang", {}, {Kind::Hang, "mivo"}, same_boot(), "crash", "hung: mivo"},
        {"session ended 19 s before", {{"session_ended", 481, "log_off"}}, nothing, same_boot(), "windows_shut_down", "log_off"},
        {"session ended 21 s before", {{"session_ended", 479, "log_off"}}, nothing, same_boot(), "killed", std::nullopt},
        {"cancelled end does not count", {{"session_ending", 495, std::nullopt}, {"session_cancelled", 496, std::nullopt}}, nothing, same_boot(), "killed", std::nullopt},
        {"boot moved by 130 s", {}, nothing, MachineNow{600, 330, 300}, "machine_restarted", std::nullopt},
        {"uptime went backwards", {}, nothing, MachineNow{600, 50, 40}, "machine_restarted", std::nullopt},
        {"suspend then death", {{"suspend", 499, std::nullopt}}, nothing, same_boot(), "sleep", std::nullopt},
        {"suspend then resume", {{"suspend", 490, std::nullopt}, {"resume", 495, std::nullopt}}, nothing, same_boot(), "killed", std::nullopt},
        {"record not asked", {}, EventLogAnswer{}, same_boot(), "unknown", std::nullopt},
        {"shutdown beats restart", {{"session_ending", 499, std::nullopt}}, nothing, MachineNow{600, 50, 40}, "windows_shut_down", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Note n = base_note();
        n.heard = c.heard;
        const records::Ended e = decide_session_end(n, c.now, c.answer);
        EXPECT_EQ(e.cause, c.cause);
        EXPECT_EQ(e.detail, c.detail);
        // Whatever the cause, the time of death reported is the note's own last sign of life.
        EXPECT_DOUBLE_EQ(e.alive_at, 500);
    }
}

TEST(SessionEndRules, SleptSinceAndDuringStop) {
    Note n = base_note();
    struct Case {
        MachineNow now;
        std::optional<double> slept;
    };
    // Sleep is the growth in uptime minus the growth in awake time. In the first case that is (400
    // - 100) - (200 - 90) = 190. In the second it is 300 - 290 = 10, too little to report. A
    // missing awake time, or one below the note's 90, gives no answer.
    for (const Case& c : {Case{{900, 400, 200}, 190.0}, Case{{900, 400, 380}, std::nullopt},
                          Case{{900, 400, std::nullopt}, std::nullopt}, Case{{900, 400, 80}, std::nullopt}}) {
        EXPECT_EQ(make_ended("killed", n, c.now, std::nullopt).slept_since_sec, c.slept);
    }
    // The stop entry counts although a suspend was heard after it, so it need not be the last one.
    n.heard = {{"stop", 1, std::nullopt}, {"suspend", 2, std::nullopt}};
    EXPECT_TRUE(make_ended("killed", n, same_boot(), std::nullopt).during_stop);
    n.awake_sec.reset();
    EXPECT_EQ(make_ended("killed", n, MachineNow{900, 400, 200}, std::nullopt).slept_since_sec, std::nullopt);
}

TEST(ParseEventNumber, DecimalAndPrefixedHexOnly) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    // Outer spaces and one plus sign are accepted, the plus also after "0x". Hex needs the
    // lowercase prefix, so "1A" and "0X1A" fail, as do a prefix or sign without digits and a value
    // past 32 bits.
    const Case cases[] = {{"  42 ", 42u}, {"+7", 7u}, {"0x1A", 26u}, {"0x+ff", 255u}, {"1A", std::nullopt},
                          {"0X1A", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"0x", std::nullopt},
                          {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-1", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(parse_event_number(c.text), c.value) << c.text;
}

class ScriptedLog final : public CrashLog {
public:
    EventLogAnswer query_app_crash_events(std::uint32_t pid, double since_start, double since_alive) override {
        asks.push_back({pid, since_start, since_alive});
        // Hands out the scripted answers in order and then repeats the last one; with no script it
        // keeps saying that nothing was found.
        return answers.empty() ? last : (last = answers.front(), answers.erase(answers.begin()), last);
    }
    struct Ask {
        std::uint32_t pid;
        double since_start, since_alive;
    };
    std::vector<Ask> asks;
    std::vector<EventLogAnswer> answers;
    EventLogAnswer last{Kind::NothingFound, ""};
};

class SessionClock final : public Clock {
public:
    std::int64_t wall_ms() const override { return inner.wall_ms(); }
    Nanos awake() const override { return inner.awake(); }
    Nanos boot() const override { return inner.boot(); }
    // Returns at once with the time moved on, so an explainer that waits between questions
    // finishes immediately.
    void sleep_for(Nanos d) override { inner.advance(d); }
    bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Nanos deadline,
                    const std::function<bool()>& pred) override {
        return inner.wait_until(lk, cv, deadline, pred);
    }
    // Wall time starts at 1'000'000 s and uptime at 5000 s; the notes in the tests below are dated
    // against these two numbers.
    VirtualClock inner{1'000'000'000, std::chrono::seconds(5000)};
};

void write_note(const fs::path& recordings, const std::string& stem, const Note& n) {
    fs::create_directories(recordings / "last-words");
    std::ofstream(recordings / "last-words" / (stem + ".json")) << write_note_text(n);
}

TEST(Explainer, AsksAgainEverySecondWhileTheNoteIsFreshThenRemembers) {
    testing::TempFolder dir;
    SessionClock clock;
    auto log = std::make_shared<ScriptedLog>();
    SessionEndExplainer ex(clock, log);
    Note n = base_note();
    n.started_at = 1'000'000 - 100;
    n.alive_at = 1'000'000 - 5;  // last beat 5 s ago
    // Wall time and uptime are set back by the same 5 s, so the boot moment stays at 995'000 and
    // the restart rule does not apply.
    n.uptime_sec = 5000 - 5;
    n.awake_sec = 5000 - 5;
    write_note(dir.path, "meet", n);
    auto e = ex.explain(dir.path, "meet");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->cause, "killed");
    // Both ends are asked, so 5 to 20 makes 16 questions; after the last one the empty answer is
    // final and the cause is "killed".
    ASSERT_EQ(log->asks.size(), 16u);  // at 5, 6, … 20 s since the last beat
    EXPECT_EQ(log->asks[0].pid, 77u);
    EXPECT_DOUBLE_EQ(log->asks[0].since_start, 100);
    EXPECT_DOUBLE_EQ(log->asks[0].since_alive, 5);
    EXPECT_DOUBLE_EQ(log->asks.back().since_alive, 20);
    // Remembered: neither the note nor the record is read again.
    fs::remove(dir.path / "last-words" / "meet.json");
    auto again = ex.explain(dir.path, "meet");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(records::write_ended(*again), records::write_ended(*e));
    EXPECT_EQ(log->asks.size(), 16u);
}

TEST(Explainer, StopsAskingAtTheFirstFindingAndForgetsUnreadableNotes) {
    testing::TempFolder dir;
    SessionClock clock;
    auto log = std::make_shared<ScriptedLog>();
    log->answers = {{Kind::NothingFound, ""}, {Kind::Crash, "mivo SIGABRT"}};
    SessionEndExplainer ex(clock, log);
    EXPECT_EQ(ex.explain(dir.path, "none"), std::nullopt);
    fs::create_directories(dir.path / "last-words");
    std::ofstream(dir.path / "last-words" / "bad.json") << "{\"pid\":1}";
    EXPECT_EQ(ex.explain(dir.path, "bad"), std::nullopt);
    // A missing or unreadable note must not be remembered; otherwise the good note written next
    // under the same stem would never be explained.
    EXPECT_TRUE(ex.cache().lock()->empty());
    Note n = base_note();
    n.alive_at = 1'000'000 - 2;
    n.uptime_sec = 5000 - 2;
    write_note(dir.path, "bad", n);
    auto e = ex.explain(dir.path, "bad");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->cause, "crash");
    EXPECT_EQ(e->detail, "mivo SIGABRT");
    // The crash came with the second answer, so asking ended there although the note was still
    // fresh.
    EXPECT_EQ(log->asks.size(), 2u);
}

TEST(JournalOutput, CoreDumpOfTheProcessAndProgramIsACrash) {
    const std::string out =
        R"({"MESSAGE_ID":"fc2e22bc6ee647b6b90729ab34a250b1","COREDUMP_PID":"77","COREDUMP_EXE":"/usr/bin/other","COREDUMP_SIGNAL_NAME":"SIGSEGV"})"
        "\n"
        R"({"MESSAGE_ID":"fc2e22bc6ee647b6b90729ab34a250b1","COREDUMP_PID":"78","COREDUMP_EXE":"/usr/bin/mivo","COREDUMP_SIGNAL_NAME":"SIGSEGV"})"
        "\nnot json\n"
        R"({"MESSAGE_ID":"fc2e22bc6ee647b6b90729ab34a250b1","COREDUMP_PID":"77","COREDUMP_EXE":"/usr/bin/mivo","COREDUMP_SIGNAL":"6"})"
        "\n";
    // The first entry has the right process but another program, the second the reverse, and the
    // third is not JSON and is skipped. Only the last matches on both, the program by the file
    // name of its path. It carries no signal name, so the number is told instead.
    EXPECT_EQ(crash_in_journal_output(out, 77, "mivo"), (EventLogAnswer{Kind::Crash, "mivo signal 6"}));
    EXPECT_EQ(crash_in_journal_output(out, 79, "mivo").kind, Kind::NothingFound);
    EXPECT_EQ(crash_in_journal_output("", 77, "mivo").kind, Kind::NothingFound);
}

// A stand-in for journalctl: a shell script that answers per its arguments.
fs::path write_tool(const fs::path& dir, const std::string& body) {
    const fs::path p = dir / "journal-tool";
    // The stream is a temporary that closes at the end of this statement; a script still open for
    // writing could not be run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
}

TEST(JournalCrashLog, AnswersFromTheToolOrIsNotAsked) {
    testing::TempFolder dir;
    struct Case {
        const char* name;
        std::string script;
        Kind kind;
    };
    const std::string crash_line =
        R"({"MESSAGE_ID":"fc2e22bc6ee647b6b90729ab34a250b1","COREDUMP_PID":"77","COREDUMP_EXE":"/x/mivo","COREDUMP_SIGNAL_NAME":"SIGSEGV"})";
    // The scripts tell the two calls apart by their third argument. An empty answer means "nothing
    // found" only when boots are listed, since without a kept journal silence proves nothing. A
    // failure in either call also counts as not asked.
    const Case cases[] = {
        {"boots and a core dump", "case \"$3\" in --list-boots) echo ' 0 abc Mon';; *) echo '" + crash_line + "';; esac", Kind::Crash},
        {"boots, nothing found", "case \"$3\" in --list-boots) echo ' 0 abc Mon';; *) ;; esac", Kind::NothingFound},
        {"no journal kept", "exit 0", Kind::NotAsked},
        {"tool fails", "exit 1", Kind::NotAsked},
        {"boots listed, query fails", "case \"$3\" in --list-boots) echo ' 0 abc';; *) exit 3;; esac", Kind::NotAsked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalCrashLog log(system_clock(), write_tool(dir.path, c.script).string(), "mivo");
        EXPECT_EQ(log.query_app_crash_events(77, 100, 5).kind, c.kind);
    }
    // A tool that cannot be started gives the same answer as one that fails, so the cause is left
    // open instead of being called a kill.
    JournalCrashLog missing(system_clock(), (dir.path / "no-such-tool").string(), "mivo");
    EXPECT_EQ(missing.query_app_crash_events(77, 100, 5).kind, Kind::NotAsked);
}

TEST(JournalCrashLog, ToolThatDoesNotFinishIsKilledAfterItsLimit) {
    testing::TempFolder dir;
    SessionClock clock;  // polls every 50 ms; each poll moves the clock on
    // With exec the shell becomes the sleep itself, so killing the started process ends it and
    // leaves no child behind.
    JournalCrashLog log(clock, write_tool(dir.path, "exec sleep 30").string(), "mivo");
    EXPECT_EQ(log.query_app_crash_events(77, 100, 5).kind, Kind::NotAsked);
}

}  // namespace
}  // namespace mivo::lastwords
