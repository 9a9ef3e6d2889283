// Atomic whole-file writes: the target is replaced, no ".tmp" stays behind, and failures say which
// step failed and leave the old content.
#include "core/runtime/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        dir_ = fs::path(::testing::TempDir()) / ("atomic_file_test_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // A test may stop while the folder is still read-only. Its entries cannot be removed
        // without write permission on it, so that is given back first.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }
    static std::string read(const fs::path& p) {
        // Binary mode hands back the bytes unchanged, so the comparison sees exactly what was
        // written.
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
};

TEST_F(AtomicFile, CreatesAndReplacesTheTargetLeavingNoTmp) {
    const fs::path target = dir_ / "day.json";
    ASSERT_TRUE(mivo::write_file_atomic(target, "{\"a\":1}"));
    EXPECT_EQ(read(target), "{\"a\":1}");
    // One MiB after seven bytes, then nothing at all: the target must grow and shrink with no
    // trace of the earlier content.
    const std::string big(1 << 20, 'x');
    ASSERT_TRUE(mivo::write_file_atomic(target, big));
    EXPECT_EQ(read(target), big);
    ASSERT_TRUE(mivo::write_file_atomic(target, ""));
    EXPECT_EQ(read(target), "");
    EXPECT_FALSE(fs::exists(dir_ / "day.json.tmp"));
    // Counting the entries also catches a stray file under some other name than the expected one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, ALeftOverTmpFromAnEarlierCrashIsOverwritten) {
    const fs::path target = dir_ / "4242.json";
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the write. Being longer than "new", it would leave a tail if the file were not
    // truncated.
    std::ofstream(dir_ / "4242.json.tmp") << "half a note from a crashed run, longer than the new one";
    ASSERT_TRUE(mivo::write_file_atomic(target, "new"));
    EXPECT_EQ(read(target), "new");
    EXPECT_FALSE(fs::exists(dir_ / "4242.json.tmp"));
}

TEST_F(AtomicFile, AMissingFolderFailsAtCreation) {
    const fs::path target = dir_ / "no-such-folder" / "day.json";
    const mivo::Status s = mivo::write_file_atomic(target, "x");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "could not create the temporary file \"" + (dir_ / "no-such-folder" / "day.json.tmp").string() +
                             "\": No such file or directory");
}

// Renaming a file over a folder fails after the temporary file was written: it must be removed.
TEST_F(AtomicFile, AFailedRenameRemovesTheTmpAndKeepsTheTarget) {
    const fs::path target = dir_ / "occupied";
    fs::create_directory(target);
    std::ofstream(target / "inside") << "keep";
    const mivo::Status s = mivo::write_file_atomic(target, "x");
    ASSERT_FALSE(s);
    // rfind with position 0 tests for a prefix. The system's reason after it is left open, and is
    // printed if the check fails.
    EXPECT_EQ(s.error().rfind("could not rename \"" + (dir_ / "occupied.tmp").string() + "\" over \"" + target.string() + "\": ", 0),
              0u)
        << s.error();
    EXPECT_FALSE(fs::exists(dir_ / "occupied.tmp"));
    EXPECT_EQ(read(target / "inside"), "keep");
}

TEST_F(AtomicFile, AReadOnlyFolderFailsWithTheSystemsReason) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes into read-only folders";
    const fs::path target = dir_ / "day.json";
    ASSERT_TRUE(mivo::write_file_atomic(target, "old"));
    // Read and execute still allow the old file to be opened, but creating the temporary file
    // beside it needs write permission on the folder.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    const mivo::Status s = mivo::write_file_atomic(target, "new");
    // Restored before the assertions, because a failing ASSERT leaves the test at once.
    fs::permissions(dir_, fs::perms::owner_all);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("Permission denied"), std::string::npos) << s.error();
    EXPECT_EQ(read(target), "old");
}

// A file-size limit makes the writes fail part-way: the write step must fail, not report success,
// and the old content must stay.
TEST_F(AtomicFile, AFailedWriteIsReportedAsTheWriteStep) {
    const fs::path target = dir_ / "x";
    ASSERT_TRUE(mivo::write_file_atomic(target, "old"));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that can
    // be reported.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Just the soft limit is lowered; with the hard limit untouched, the process may raise it
    // again afterwards. 1000 bytes is less than the 5000 written below, so the write cannot
    // finish.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const mivo::Status s = mivo::write_file_atomic(target, std::string(5000, 'b'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and handler are both put back before any assertion can leave the test, since they
    // apply to the whole process and would affect later tests.
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "could not write the temporary file \"" + (dir_ / "x.tmp").string() + "\": File too large");
    EXPECT_FALSE(fs::exists(dir_ / "x.tmp"));
    EXPECT_EQ(read(target), "old");
}

}  // namespace
