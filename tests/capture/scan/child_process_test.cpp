// The speech-scan child as a process of its own: what it inherits from the program that starts it,
// how many threads it runs whatever that program's environment says, and what a crafted piece can make
// it hold. The child here is the real one (the program's entry as a small tool), or a stand-in that
// lists its descriptors.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "capture/scan/parent_watch.hpp"
#include "capture/scan/scan_parent.hpp"
#include "core/records/scanned.hpp"
#include "tests/capture/scan/piece_fixture.hpp"

extern char** environ;

namespace mivo::capture {
namespace {

using test::TempDir;

// How a child process ran: what it printed, how it ended, the most threads it was seen with and the
// most memory it held.
struct ChildRun {
    std::string out;
    int status = -1;
    int most_threads = 0;
    long max_rss_kb = 0;
};

int threads_of(pid_t pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d) return 0;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// Runs argv with `extra` added to this process's environment, counting the child's threads every
// millisecond while it runs.
ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
    ChildRun run;
    std::vector<std::string> env_text(extra);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);  // the first of a name wins
    std::vector<char*> envp, args;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text(argv);
    for (auto& a : arg_text) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return run;
    }
    char buf[4096];
    for (;;) {
        run.most_threads = std::max(run.most_threads, threads_of(pid));
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 1) <= 0) continue;
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        run.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    rusage ru{};
    ::wait4(pid, &run.status, 0, &ru);
    run.max_rss_kb = ru.ru_maxrss;
    return run;
}

std::optional<records::Scanned> answer_of(const ChildRun& run) { return read_scan_answer(run.out); }

TEST(RealScanChild, OnlyTheStandardDescriptorsReachTheChild) {
    // Descriptors of the program that a careless open leaves inheritable: a file, and a listening
    // socket like the browser shell's.
    const int file = ::open("/dev/null", O_RDONLY);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const auto s = scan_piece_in_child("p.ogg", system_clock(), {MIVO_FD_LIST_CHILD});
    ::close(file);
    ::close(listener);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->why, "0 1 2");
}

TEST(RealScanChild, RunsOnOneThreadWhateverTheCallersEnvironmentAsks) {
    TempDir dir;
    const auto piece = dir.path() / "1.ogg";
    test::write_piece(piece, 5 * 48'000, [](std::size_t i) { return test::tone(i, 300, 0.3); },
                      [](std::size_t i) { return test::tone(i, 900, 0.2); });
    const auto run = run_child({MIVO_SCAN_CHILD, "--mivo-scan", piece.string()},
                               {"OMP_NUM_THREADS=4", "OMP_WAIT_POLICY=active"});
    const auto s = answer_of(run);
    ASSERT_TRUE(s) << run.out;
    ASSERT_FALSE(s->why) << *s->why;
    ASSERT_TRUE(s->left && s->right);
    EXPECT_EQ(s->left->size(), 10u);
    EXPECT_EQ(run.most_threads, 1);
}

// The fields of a process's stat line after its name: [0] its state, [1] its parent.
std::vector<std::string> stat_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    std::vector<std::string> out;
    if (close == std::string::npos) return out;
    std::istringstream rest(stat.substr(close + 1));
    for (std::string f; rest >> f && out.size() < 2;) out.push_back(f);
    return out;
}

// Whether a process has ended: gone, or a zombie that its new parent has not collected.
bool ended(pid_t pid) {
    const auto f = stat_of(pid);
    return f.empty() || f[0] == "Z";
}

// Waits at most `limit` for `done`, asking every 10 ms.
template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The scan child whose program is killed: the program is a process of this test's that scans a
// piece as the day's judge does; the piece is a pipe that this test holds open and never writes, so
// the child, once it reads the piece, waits until something ends it.
TEST(RealScanChild, EndsWhenTheProgramThatStartedItIsKilled) {
    TempDir dir;
    const auto piece = dir.path() / "1.ogg";
    ASSERT_EQ(::mkfifo(piece.c_str(), 0600), 0);
    const int held = ::open(piece.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never writes
    ASSERT_GE(held, 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        (void)scan_piece_in_child(piece.string(), system_clock(), {MIVO_SCAN_CHILD});
        ::_exit(0);
    }
    // The child: the program's process that has the piece open (it asked to end with its parent
    // before it opened the piece).
    pid_t child = 0;
    const bool reading = within(std::chrono::seconds(20), [&] {
        DIR* d = ::opendir("/proc");
        if (!d) return false;
        while (dirent* e = ::readdir(d)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            const auto f = pid > 0 ? stat_of(pid) : std::vector<std::string>{};
            if (f.size() < 2 || f[1] != std::to_string(program)) continue;
            std::error_code ec;
            for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
                if (std::filesystem::read_symlink(fd.path(), ec) == piece) child = pid;
        }
        ::closedir(d);
        return child > 0;
    });
    ::kill(program, SIGKILL);
    int status = 0;
    ::waitpid(program, &status, 0);
    ASSERT_TRUE(reading) << "the scan child never opened its piece";
    const bool gone = within(std::chrono::seconds(5), [&] { return ended(child); });
    if (!gone) ::kill(child, SIGKILL);  // not to leave it behind when it outlives its program
    ::close(held);
    EXPECT_TRUE(gone) << "the scan child " << child << " runs on after its program was killed";
}

// A child whose parent ended before the child could ask to end with it has been handed to another
// parent: it ends at once, printing nothing, instead of scanning its piece for no one.
TEST(RealScanChild, AChildWhoseProgramIsGoneBeforeItAsksEndsAtOnce) {
    TempDir dir;
    const auto piece = dir.path() / "1.ogg";
    test::write_piece(piece, 48'000, [](std::size_t i) { return test::tone(i, 300, 0.3); }, [](std::size_t) { return 0.0f; });
    // The parent it names is not its parent (this test is), as after that parent's end.
    const std::string not_its_parent = std::string(kScanParentVariable) + "=" + std::to_string(::getpid() + 1);
    const auto orphan = run_child({MIVO_SCAN_CHILD, "--mivo-scan", piece.string()}, {not_its_parent});
    EXPECT_EQ(orphan.out, "");
    const std::string its_parent = std::string(kScanParentVariable) + "=" + std::to_string(::getpid());
    const auto kept = run_child({MIVO_SCAN_CHILD, "--mivo-scan", piece.string()}, {its_parent});
    const auto s = answer_of(kept);
    ASSERT_TRUE(s) << kept.out;
    EXPECT_FALSE(s->why) << *s->why;
}

// A piece of empty packets: each one decodes as 120 ms of concealment, so 25 000 of them (a 28 KB file)
// would make 50 minutes of audio. Its pages claim one second.
void write_empty_packets(const std::filesystem::path& path, int packets) {
    auto w = create_recording_file(path, 7);
    ASSERT_TRUE(w) << w.error();
    for (int i = 0; i < packets; ++i) ASSERT_TRUE(w->write_packet({}, 48'000));
    ASSERT_TRUE(w->close(48'000));
}

TEST(RealScanChild, APieceOfEmptyPacketsIsCutWhereItsGranulesEnd) {
    TempDir dir;
    const auto piece = dir.path() / "1.ogg";
    write_empty_packets(piece, 25'000);
    ASSERT_LT(std::filesystem::file_size(piece), 30'000u);
    // The child runs under a memory limit it keeps far below with the piece cut at what it claims,
    // and dies without a line when the piece is decoded whole.
#if defined(__SANITIZE_ADDRESS__)
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string limit = std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "hard_rss_limit_mb=900";
    const auto run = run_child({MIVO_SCAN_CHILD, "--mivo-scan", piece.string()}, {limit});
#else
    const auto run = run_child({"/usr/bin/prlimit", "--as=1500000000", MIVO_SCAN_CHILD, "--mivo-scan", piece.string()}, {});
#endif
    const auto s = answer_of(run);
    ASSERT_TRUE(s) << "no line; the child ended with status " << run.status;
    ASSERT_TRUE(s->duration_sec);
    EXPECT_LE(*s->duration_sec, 2.0);  // the second its pages claim, and the margin
    EXPECT_GE(*s->duration_sec, 1.0);
    ASSERT_TRUE(s->why);
    EXPECT_NE(s->why->find("its packets decode past the 1.0 s its pages claim"), std::string::npos) << *s->why;
    EXPECT_FALSE(s->left || s->right);
}

}  // namespace
}  // namespace mivo::capture
