// The log's lines: their exact form, what a filter lets through, and whole lines when many threads
// write (and the filter changes) at once.
#include "core/runtime/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/clock.hpp"
#include "tests/support/log_lines.hpp"

namespace mivo {
namespace {

constexpr std::array<std::string_view, 3> kTopics{"capture", "shell", "window"};

LogFilter filter_of(std::string_view setting) {
    auto f = parse_log_filter(setting, kTopics);
    EXPECT_TRUE(f) << f.error();
    return f ? *f : LogFilter{};
}

// Sends standard error to a temporary file for the fixture's lifetime; the filter goes back to the
// default at the end.
class LogToFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::fflush(stderr);
        path_ = ::testing::TempDir() + "log_test_stderr." + std::to_string(::getpid());
        file_ = std::fopen(path_.c_str(), "w+");
        ASSERT_NE(file_, nullptr);
        saved_ = ::dup(STDERR_FILENO);
        ASSERT_GE(::dup2(::fileno(file_), STDERR_FILENO), 0);
    }
    void TearDown() override {
        set_log_filter({});
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
        std::remove(path_.c_str());
    }
    std::string captured() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string path_;
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

TEST(LogLine, ItsFormIsMarkTimeLevelTopicMessage) {
    EXPECT_EQ(format_log_line(1'766'640'474'123, LogLevel::warning, "capture", "a level meter would not open: busy"),
              "[mivo] 2025-12-25T05:27:54.123Z warning capture: a level meter would not open: busy\n");
    EXPECT_EQ(format_log_line(0, LogLevel::debug, "shell", ""), "[mivo] 1970-01-01T00:00:00.000Z debug shell: \n");
    // A clock before 1970 is the epoch, never a wrapped year.
    EXPECT_EQ(format_log_line(-5, LogLevel::error, "app", "x"), "[mivo] 1970-01-01T00:00:00.000Z error app: x\n");
}

TEST_F(LogToFile, TheDefaultPrintsInfoAndAboveWithTheTimeOfNow) {
    const std::int64_t before = unix_ms();
    log_info("capture", "capture rebuilt: mic=true, system=true");
    log_debug("capture", "not printed");
    log_error("shell", "a task of the event loop failed");
    const std::string said = captured();
    EXPECT_EQ(test::without_log_times(said),
              "[mivo] info capture: capture rebuilt: mic=true, system=true\n"
              "[mivo] error shell: a task of the event loop failed\n");
    // The time is the wall clock's, in UTC: the first line's lies between the calls (to the second).
    const std::regex form(R"(\[mivo\] (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (info|error) (capture|shell): .*)");
    std::istringstream in(said);
    std::string line;
    while (std::getline(in, line)) EXPECT_TRUE(std::regex_match(line, form)) << line;
    EXPECT_GE(said.substr(7, 19), format_log_line(before, LogLevel::info, "", "").substr(7, 19));
}

TEST_F(LogToFile, ASpecChoosesWhatIsPrinted) {
    set_log_filter(filter_of("capture:debug,*:warning"));
    log_debug("capture", "a packet was placed 0.5s late");
    log_info("shell", "hidden: shell is at warning");
    log_warning("shell", "a bridge message was refused");
    log_warning("window", "could not write where the window is: the disk is full");
    log_info("window", "hidden too");
    EXPECT_TRUE(log_enabled(LogLevel::debug, "capture"));
    EXPECT_FALSE(log_enabled(LogLevel::info, "window"));
    // Errors, and the announcements a person or a script reads the address from, always go out.
    set_log_filter(filter_of("*:error"));
    log_warning("capture", "hidden: only errors");
    log_error("capture", "writing the recording failed: disk full");
    announce_line("window main: http://127.0.0.1:5/index.html?window=main#token=ab");
    set_log_filter({});
    log_info("shell", "back to the default");
    log_debug("shell", "hidden by the default");
    EXPECT_EQ(test::without_log_times(captured()),
              "[mivo] debug capture: a packet was placed 0.5s late\n"
              "[mivo] warning shell: a bridge message was refused\n"
              "[mivo] warning window: could not write where the window is: the disk is full\n"
              "[mivo] error capture: writing the recording failed: disk full\n"
              "[mivo] window main: http://127.0.0.1:5/index.html?window=main#token=ab\n"
              "[mivo] info shell: back to the default\n");
}

TEST_F(LogToFile, LinesFromManyThreadsNeverInterleaveWhileTheFilterChanges) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Long lines (beyond the pipe's atomic write size) show interleaving if it can happen.
            const std::string body(6000, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) log_warning("capture", body);
        });
    }
    // Meanwhile the filter changes back and forth; warnings of "capture" pass both.
    std::thread changer([] {
        for (int i = 0; i < 50; ++i) set_log_filter(filter_of(i % 2 ? "capture:debug" : "*:warning"));
    });
    for (auto& th : threads) th.join();
    changer.join();
    std::istringstream in(test::without_log_times(captured()));
    std::string line;
    int count = 0;
    const std::string head = "[mivo] warning capture: ";
    while (std::getline(in, line)) {
        ++count;
        ASSERT_EQ(line.size(), head.size() + 6000u);
        ASSERT_EQ(line.substr(0, head.size()), head);
        ASSERT_EQ(line.find_first_not_of(line[head.size()], head.size()), std::string::npos) << "line " << count << " is mixed";
    }
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace mivo
