// Named threads: operating-system name cut to 15 bytes with the full name kept, and failures of a
// thread body reported on standard error and to the panic hook instead of ending the process.
#include "core/runtime/named_thread.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <source_location>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/runtime/fault.hpp"
#include "tests/support/log_lines.hpp"

namespace {

// Checks how a thread's name and its failures are passed on. The first tests compare the shortened
// name the operating system holds with the full name the thread itself can ask for. The
// PanicReports fixture then points standard error at a temporary file and records the panic hook's
// calls, so one failing body can be checked on both paths. Bodies run on spawned threads that are
// joined before their results are read. The hook and descriptor 2 belong to the whole process, so
// the fixture must put both back after each test.
TEST(OsThreadName, CutsTo15BytesOnACharacterBoundary) {
    struct Row {
        std::string in, out;
    };
    // The fourth row keeps the 13 bytes of "mivo-capture-" and two more. The first row with "ä"
    // ends that character exactly at byte 15, so only the x goes; in the next one it would end at
    // byte 16, so the name stops at 14. The last row needs the explicit length 5, since a plain
    // literal would already end at the NUL.
    const Row rows[] = {
        {"mivo-mic", "mivo-mic"},
        {"", ""},
        {"exactly-15-byte", "exactly-15-byte"},
        {"mivo-capture-watchdog", "mivo-capture-wa"},
        {"mivo-machine-news", "mivo-machine-ne"},
        // "ä" is two bytes at offsets 14 and 15: cutting at 15 would split it.
        {"dictate-keys-\xc3\xa4x", "dictate-keys-\xc3\xa4"},
        {"dictate-keys-w\xc3\xa4tch", "dictate-keys-w"},
        {std::string("ab\0cd", 5), "ab"},
    };
    for (const Row& r : rows) EXPECT_EQ(mivo::os_thread_name(r.in), r.out) << r.in;
}

TEST(SpawnNamed, SetsTheOsNameAndKeepsTheFullName) {
    std::string os_name, full_name;
    std::thread t = mivo::spawn_named("mivo-capture-watchdog", [&] {
        // glibc refuses a buffer under 16 bytes, the 15 of the name and its NUL; the zero fill
        // leaves an empty string should the call fail.
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        os_name = buf;
        full_name = mivo::current_thread_name();
    });
    // The body writes both strings by reference, so they may be read only after the join.
    t.join();
    EXPECT_EQ(os_name, "mivo-capture-wa");
    EXPECT_EQ(full_name, "mivo-capture-watchdog");
}

TEST(SpawnNamed, ThreadsWithoutANameAndTheMainThread) {
    EXPECT_EQ(mivo::current_thread_name(), "main");
    std::string name;
    // A thread started past spawn_named has no stored name and answers with the placeholder.
    std::thread([&] { name = mivo::current_thread_name(); }).join();
    EXPECT_EQ(name, "<unnamed>");
    // The result is tested before use because a refused start gives no thread to join; a started
    // one must be joined, as destroying a joinable std::thread ends the process.
    auto r = mivo::try_spawn_named("mivo-devices", [&] { name = mivo::current_thread_name(); });
    ASSERT_TRUE(r.has_value());
    r->join();
    EXPECT_EQ(name, "mivo-devices");
}

// Captures standard error and the panic hook's calls.
class PanicReports : public ::testing::Test {
protected:
    // Owns copies of the texts, since the views handed to the hook need not outlive its call.
    struct Call {
        std::string thread, what;
        std::optional<std::source_location> where;
    };
    // The flush comes first so that text still buffered goes to the real standard error and not
    // into the captured file.
    void SetUp() override {
        std::fflush(stderr);
        path_ = ::testing::TempDir() + "named_thread_test_stderr." + std::to_string(::getpid());
        file_ = std::fopen(path_.c_str(), "w+");
        ASSERT_NE(file_, nullptr);
        // Keeps a second descriptor for the real standard error; without it TearDown could not
        // undo the redirect.
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
        // The hook captures this fixture, so it must be cleared before the fixture is destroyed.
        mivo::set_panic_hook(
            [this](std::string_view thread, std::string_view what, const std::optional<std::source_location>& where) {
                std::lock_guard g(m_);
                calls_.push_back({std::string(thread), std::string(what), where});
            });
    }
    // Undoes SetUp with the hook first, because it points into this object. Descriptor 2 is
    // restored before the file is closed and removed.
    void TearDown() override {
        mivo::set_panic_hook(nullptr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
        std::remove(path_.c_str());
    }
    // Reads the file afresh by its path on each call, so earlier reads use nothing up. The times
    // are taken out so that whole texts can be compared. file_ only lends its descriptor; nothing
    // is written through its own buffer.
    std::string err() {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return mivo::test::without_log_times(ss.str());
    }
    std::vector<Call> calls() {
        std::lock_guard g(m_);
        return calls_;
    }

    // Guards calls_, which the hook may fill from a failing thread while the test's thread reads
    // it.
    std::mutex m_;
    std::vector<Call> calls_;
    std::string path_;
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// Each thread is joined before the next starts, which fixes the order of the three reports. An
// exception that left a std::thread's function would call std::terminate, so reaching the checks
// at all shows that it was caught.
TEST_F(PanicReports, AThrowingBodyIsReportedAndTheProcessGoesOn) {
    mivo::spawn_named("mivo-system", [] { throw std::runtime_error("the device went away"); }).join();
    mivo::spawn_named("mivo-last-words", [] { throw 42; }).join();
    // The + 1 means the very next line, where program_fault is called. Nothing may come between
    // the two, not even a comment, and the call must stay on one line.
    const std::uint_least32_t raised_at = std::source_location::current().line() + 1;
    mivo::spawn_named("mivo-meter", [] { mivo::program_fault("mixer lock was poisoned"); }).join();

    const auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].thread, "mivo-system");
    EXPECT_EQ(c[0].what, "the device went away");
    EXPECT_FALSE(c[0].where);  // a library's exception has no place of ours
    EXPECT_EQ(c[1].thread, "mivo-last-words");
    EXPECT_EQ(c[1].what, "an exception that is not a std::exception");
    EXPECT_FALSE(c[1].where);
    EXPECT_EQ(c[2].thread, "mivo-meter");
    EXPECT_EQ(c[2].what, "mixer lock was poisoned");
    ASSERT_TRUE(c[2].where);  // our own fault names where it was raised
    EXPECT_EQ(c[2].where->line(), raised_at);
    EXPECT_STREQ(c[2].where->file_name(), std::source_location::current().file_name());
    // The log lines carry the thread and the message but no source position; that reaches the hook
    // alone.
    EXPECT_EQ(err(),
              "[mivo] error thread: thread 'mivo-system' panicked: the device went away\n"
              "[mivo] error thread: thread 'mivo-last-words' panicked: an exception that is not a std::exception\n"
              "[mivo] error thread: thread 'mivo-meter' panicked: mixer lock was poisoned\n");
}

TEST_F(PanicReports, ABodyThatEndsNormallyReportsNothing) {
    int ran = 0;
    mivo::spawn_named("mivo-mic", [&] { ++ran; }).join();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(err(), "");
}

TEST_F(PanicReports, AFailingHookIsReportedAndContained) {
    // Takes the place of the fixture's recording hook, so only standard error can be checked here;
    // TearDown clears this one just the same.
    mivo::set_panic_hook([](std::string_view, std::string_view, const std::optional<std::source_location>&) {
        throw std::runtime_error("disk full");
    });
    mivo::spawn_named("dictate", [] { throw std::runtime_error("boom"); }).join();
    EXPECT_EQ(err(),
              "[mivo] error thread: thread 'dictate' panicked: boom\n"
              "[mivo] error thread: the panic hook failed too: disk full\n");
}

TEST_F(PanicReports, ReportPanicNamesTheCallingThread) {
    // Called directly on the test's own thread, so there is nothing to join and the record is
    // there on return.
    mivo::report_panic("a command failed");
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].thread, "main");
    EXPECT_EQ(err(), "[mivo] error thread: thread 'main' panicked: a command failed\n");
}

}  // namespace
