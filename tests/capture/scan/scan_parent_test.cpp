// The parent's side: which line of a child's output is read, and how a child is run, waited for and
// stopped. The children here are small shell scripts standing in for the program.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "capture/scan/scan_parent.hpp"
#include "tests/capture/scan/piece_fixture.hpp"

namespace mivo::capture {
namespace {

TEST(ScanAnswer, TheFirstLineStartingWithABraceIsRead) {
    struct Case {
        const char* output;
        bool present;
        std::optional<double> duration;
    };
    const Case cases[] = {
        {"{\"durationSec\":12.5}\n", true, 12.5},
        {"{\"durationSec\":12.5}", true, 12.5},
        {"{\"durationSec\":12.5}\r\n", true, 12.5},
        {"{\"durationSec\":12.5}  \t\r\n", true, 12.5},
        {"noise\n\n{\"durationSec\":2.0,\"left\":[1],\"right\":[2],\"why\":null}\n", true, 2.0},
        {" {\"durationSec\":1.0}\n{\"durationSec\":3.0}\n", true, 3.0},  // a blank before "{" is not read
        {"{\"durationSec\":1.0} x\n{\"durationSec\":3.0}\n", false, {}},  // a bad first line ends it
        {"{\"durationSec\":1.0,\"durationSec\":1.0}\n", false, {}},
        {"{\"DurationSec\":1.0}\n", true, std::nullopt},
        {"{\"durationSec\":null,\"left\":null,\"right\":null,\"why\":\"not an Ogg/Opus file\"}\n", true, std::nullopt},
        {"", false, {}},
        {"\n\n", false, {}},
        {"[1.5,[3],null]\n", false, {}},
    };
    for (const auto& c : cases) {
        auto s = read_scan_answer(c.output);
        ASSERT_EQ(s.has_value(), c.present) << c.output;
        if (s) {
            EXPECT_EQ(s->duration_sec, c.duration) << c.output;
        }
    }
}

class ScanChildProcess : public ::testing::Test {
protected:
    std::filesystem::path script(const std::string& body) {
        const auto p = dir_.path() / ("child" + std::to_string(n_++) + ".sh");
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ::chmod(p.c_str(), 0755);
        return p;
    }
    test::TempDir dir_;
    int n_ = 0;
};

TEST_F(ScanChildProcess, ReadsTheChildsLineAndPassesTheArguments) {
    // The script answers with its own arguments inside the line, so the test sees what it was given.
    const auto prog = script(
        "echo starting\n"
        "printf '{\"durationSec\":4.0,\"left\":[],\"right\":null,\"why\":\"%s|%s|%s\"}\\r\\n' \"$1\" \"$2\" \"$#\"\n"
        "echo '{\"durationSec\":9.0}'");
    auto s = scan_piece_in_child("/some dir/piece 1.opus", system_clock(), {prog});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->duration_sec, 4.0);
    EXPECT_EQ(s->left, std::vector<std::int32_t>{});
    EXPECT_EQ(s->why, "--mivo-scan|/some dir/piece 1.opus|2");
}

TEST_F(ScanChildProcess, ChildrenWithoutAReadableLineGiveNothing) {
    const char* bodies[] = {
        "exit 0",
        "echo '{\"durationSec\":' ; exit 3",
        "echo '{\"durationSec\":1.0}' >&2",  // standard error is not read
        "kill -9 $$",
    };
    for (const char* body : bodies) EXPECT_FALSE(scan_piece_in_child("p.opus", system_clock(), {script(body)})) << body;
    EXPECT_FALSE(scan_piece_in_child("p.opus", system_clock(), {dir_.path() / "missing-program"}));
}

TEST_F(ScanChildProcess, AChildStillRunningAfterTheLimitIsKilled) {
    // The child prints its line only after it is sent SIGTERM (never: it is killed), and leaves its pid.
    const auto pid_file = dir_.path() / "pid";
    const auto prog = script("echo $$ > '" + pid_file.string() + "'\nexec sleep 600");
    VirtualClock clock;
    std::optional<std::optional<records::Scanned>> result;
    std::thread t([&] { result = scan_piece_in_child("p.opus", clock, {prog}); });
    // The child has started once it has written its pid (real time; the clock stands still meanwhile).
    for (int i = 0; i < 1000 && test::read_all(pid_file).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 180 s of 100 ms sleeps; at exactly 180 s it still waits.
    for (int i = 0; i < 1800; ++i) {
        ASSERT_TRUE(clock.await_waiters(1));
        clock.advance(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(clock.await_waiters(1));  // still waiting at exactly 180 s
    clock.advance(std::chrono::milliseconds(100));
    t.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    std::ifstream f(pid_file);
    int pid = 0;
    f >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0);  // gone
}

TEST_F(ScanChildProcess, TheChildsScratchFolderIsRemoved) {
    // The script makes its scratch folder with a file in it and answers.
    const auto prog = script(
        "d=\"${TMPDIR:-/tmp}/mivo-scan-$$\"; mkdir -p \"$d\"; echo x > \"$d/f\"; echo \"$d\" > '" +
        (dir_.path() / "dir").string() + "'\necho '{\"durationSec\":1.0}'");
    ASSERT_TRUE(scan_piece_in_child("p.opus", system_clock(), {prog}));
    std::ifstream f(dir_.path() / "dir");
    std::string made;
    std::getline(f, made);
    ASSERT_FALSE(made.empty());
    EXPECT_FALSE(std::filesystem::exists(made));
}

// The script's own nice once the parent has had its say (it waits until it is lowered, 5 s at most,
// unless it was told that a person waits), then 0.3 s later, so a late lowering shows too.
constexpr const char* kSettleNice =
    "i=0; while [ $i -lt 250 ]; do set -- $(cat /proc/$$/stat); [ \"${19}\" = 19 ] && break;"
    " [ \"$MIVO_SCAN_FOREGROUND\" = 1 ] && break; sleep 0.02; i=$((i+1)); done\n"
    "sleep 0.3; set -- $(cat /proc/$$/stat); nice=${19}\n";

TEST_F(ScanChildProcess, AChildIsBackgroundWorkUnlessAPersonWaitsForIt) {
    const auto prog = script(std::string(kSettleNice) +
                             "printf '{\"durationSec\":1.0,\"why\":\"%s|%s\"}\\n' \"$nice\" \"${MIVO_SCAN_FOREGROUND:-unset}\"");
    const std::string own = std::to_string(::getpriority(PRIO_PROCESS, 0));
    // A say of our own caller's environment never reaches the child: the parent gives it.
    ::setenv("MIVO_SCAN_FOREGROUND", "1", 1);
    struct Case {
        bool waits;
        std::string why;
    } cases[] = {{false, "19|unset"}, {true, own + "|1"}};
    for (const auto& c : cases) {
        std::atomic<bool> waits{c.waits};
        ScanChildSettings settings{prog};
        settings.person_waits = &waits;
        auto s = scan_piece_in_child("p.opus", system_clock(), settings);
        ASSERT_TRUE(s) << c.why;
        EXPECT_EQ(s->why, c.why);
    }
    ::unsetenv("MIVO_SCAN_FOREGROUND");
    auto s = scan_piece_in_child("p.opus", system_clock(), {prog});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->why, "19|unset");
}

TEST_F(ScanChildProcess, ABackgroundChildIsReplacedAtOnceWhenAPersonComesToWait) {
    // In the background the child never answers (and leaves its pid); at the program's priority it
    // answers at once.
    const auto pid_file = dir_.path() / "pid";
    const auto prog = script(std::string(kSettleNice) + "if [ \"$nice\" = 19 ]; then echo $$ > '" + pid_file.string() +
                             "'; exec sleep 600; fi\necho '{\"durationSec\":2.0,\"why\":\"at once\"}'");
    if (::getpriority(PRIO_PROCESS, 0) == 19) GTEST_SKIP() << "this test runs at nice 19 itself";
    std::atomic<bool> waits{false};
    ScanChildSettings settings{prog};
    settings.person_waits = &waits;
    settings.limit = std::chrono::seconds(30);
    std::optional<std::optional<records::Scanned>> result;
    std::thread t([&] { result = scan_piece_in_child("p.opus", system_clock(), settings); });
    for (int i = 0; i < 1000 && test::read_all(pid_file).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(test::read_all(pid_file).empty());
    waits = true;
    t.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(*result) << "no answer";
    EXPECT_EQ((*result)->why, "at once");
    std::ifstream f(pid_file);
    int pid = 0;
    f >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0);  // the background child is gone
}

}  // namespace
}  // namespace mivo::capture
