// The end signals, each in a child process of its own: the first one reaches the action on its
// thread, a second one ends the process by its own default action while the action still runs, and a
// signal ignored at the start stays ignored.
#include "platform/machine_news/end_signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace mivo::news {
namespace {

// A child that catches the end signals, tells the parent it is ready, and whose action reports the
// first signal and then never returns (the write-out that the second signal cuts short).
struct Child {
    pid_t pid = -1;
    int from_child = -1;

    explicit Child(int ignored_at_start = 0) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            const int out = fds[1];
            if (ignored_at_start) std::signal(ignored_at_start, SIG_IGN);
            auto caught = catch_end_signals([out](int signo) {
                const unsigned char byte = static_cast<unsigned char>(signo);
                (void)!::write(out, &byte, 1);
                for (;;) ::pause();
            });
            const unsigned char ready = caught ? 'r' : 'x';
            (void)!::write(out, &ready, 1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        from_child = fds[0];
    }
    ~Child() {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (from_child >= 0) ::close(from_child);
    }
    // The next byte from the child, within 10 s.
    std::optional<unsigned char> next() {
        pollfd p{from_child, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return std::nullopt;
        unsigned char byte = 0;
        if (::read(from_child, &byte, 1) != 1) return std::nullopt;
        return byte;
    }
    // How the child ended, within 10 s.
    std::optional<int> status() {
        for (int i = 0; i < 1000; ++i) {
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return st;
            }
            ::usleep(10000);
        }
        return std::nullopt;
    }
};

TEST(EndSignals, TheFirstReachesTheActionAndASecondEndsTheProcessByItsOwnAction) {
    struct Case {
        int first, second;
    };
    for (const Case c : {Case{SIGTERM, SIGTERM}, Case{SIGINT, SIGTERM}, Case{SIGHUP, SIGINT}, Case{SIGTERM, SIGHUP}}) {
        SCOPED_TRACE(end_signal_name(c.first) + " then " + end_signal_name(c.second));
        Child child;
        ASSERT_GT(child.pid, 0);
        ASSERT_EQ(child.next(), 'r');
        ASSERT_EQ(::kill(child.pid, c.first), 0);
        EXPECT_EQ(child.next(), c.first);
        ASSERT_EQ(::kill(child.pid, c.second), 0);
        const auto st = child.status();
        ASSERT_TRUE(st.has_value()) << "the second signal did not end the process";
        ASSERT_TRUE(WIFSIGNALED(*st));
        EXPECT_EQ(WTERMSIG(*st), c.second);
    }
}

TEST(EndSignals, ASignalIgnoredAtTheStartStaysIgnored) {
    Child child(SIGHUP);
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(child.next(), 'r');
    ASSERT_EQ(::kill(child.pid, SIGHUP), 0);
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(child.next(), SIGTERM) << "SIGHUP was not taken as the first";
}

}  // namespace
}  // namespace mivo::news
