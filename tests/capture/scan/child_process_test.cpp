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
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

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

// A piece of empty packets: each one decodes as 120 ms of concealment, so 25 000 of them (a 28 KB file)
// would make 50 minutes of audio. Its pages claim one second.
void write_empty_packets(const std::filesystem::path& path, int packets) {
    auto w = create_ogg_opus_file(path, 7);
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
