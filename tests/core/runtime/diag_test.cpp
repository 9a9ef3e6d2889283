// Diagnostic lines: exact bytes, and whole lines when many threads write at once.
#include "core/runtime/diag.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sends standard error to a temporary file for the fixture's lifetime.
class StderrToFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Flushed first so that text still buffered goes to the real standard error, not into the
        // captured file.
        std::fflush(stderr);
        path_ = ::testing::TempDir() + "diag_test_stderr." + std::to_string(::getpid());
        file_ = std::fopen(path_.c_str(), "w+");
        ASSERT_NE(file_, nullptr);
        // This duplicate is the only way back to the original standard error once dup2 has
        // replaced the descriptor.
        saved_ = ::dup(STDERR_FILENO);
        ASSERT_GE(::dup2(::fileno(file_), STDERR_FILENO), 0);
    }
    void TearDown() override {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        // Closed only after descriptor 2 points at the original again. The file is then removed by
        // its path.
        std::fclose(file_);
        std::remove(path_.c_str());
    }
    // Reads through a separate handle, so it sees only what has reached the file and leaves the
    // write position alone. It can be called while the redirection is still in place.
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

TEST_F(StderrToFile, WritesPrefixedLines) {
    mivo::diag("a level meter would not open: busy");
    mivo::diag_topic("window-place", "moved to 10,20");
    mivo::diag("");
    EXPECT_EQ(captured(),
              "[mivo] a level meter would not open: busy\n"
              "[window-place] moved to 10,20\n"
              "[mivo] \n");
}

TEST_F(StderrToFile, LinesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads start. Each thread gets
        // its own letter, 'a' to 'h'.
        threads.emplace_back([t] {
            // Long lines (beyond the pipe's atomic write size) show interleaving if it can happen.
            const std::string body(6000, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) mivo::diag(body);
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream in(captured());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // "[mivo] " is 7 bytes and getline drops the newline, so a whole line is 6007 long.
        ASSERT_EQ(line.size(), 7u + 6000u);
        ASSERT_EQ(line.substr(0, 7), "[mivo] ");
        // The first body letter, at index 7, must repeat to the end. A piece of another thread's
        // line would bring in a different letter.
        ASSERT_EQ(line.find_first_not_of(line[7], 7), std::string::npos) << "line " << count << " is mixed";
    }
    // 8 threads times 200 lines is 1600; the count catches lines that were lost whole.
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
