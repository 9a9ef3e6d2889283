// The end signals, each in a child process of its own: the first one reaches the action on its
// thread, a second one ends the process by its own default action while the action still runs, and a
// signal ignored at the start stays ignored. The session bus closing under the child reaches the
// action as what it is, with no signal.
#include "platform/machine_news/end_signals.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace mivo::news {
namespace {

// A child that catches the end signals, tells the parent it is ready, and whose action reports the
// first signal (0 for the session bus closing) and then never returns (the write-out that the second
// signal cuts short). With `watch_bus`, the child watches the session bus the parent named and runs
// GLib's main loop, which hears the bus close, as the program's window loop does.
struct Child {
    pid_t pid = -1;
    int from_child = -1;

    explicit Child(int ignored_at_start = 0, bool watch_bus = false) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            const int out = fds[1];
            if (ignored_at_start) std::signal(ignored_at_start, SIG_IGN);
            auto caught = catch_end_signals([out](EndCause cause) {
                const unsigned char byte = static_cast<unsigned char>(cause.signo);
                (void)!::write(out, &byte, 1);
                for (;;) ::pause();
            });
            const bool watched = !watch_bus || watch_session_bus_end();
            const unsigned char ready = caught && watched ? 'r' : 'x';
            (void)!::write(out, &ready, 1);
            if (watch_bus) g_main_loop_run(g_main_loop_new(nullptr, FALSE));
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

// A session bus of the test's own, named in DBUS_SESSION_BUS_ADDRESS while it lives.
struct OwnSessionBus {
    pid_t pid = -1;
    std::optional<std::string> before;
    OwnSessionBus() {
        if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS")) before = a;
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (!out) return;
        char address[512] = {0};
        long daemon = -1;
        if (std::fgets(address, sizeof address, out) && std::fscanf(out, "%ld", &daemon) == 1) {
            std::string a(address);
            while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
            setenv("DBUS_SESSION_BUS_ADDRESS", a.c_str(), 1);
            pid = pid_t(daemon);
        }
        ::pclose(out);
    }
    void end() {
        if (pid > 0) ::kill(pid, SIGTERM);
        pid = -1;
    }
    ~OwnSessionBus() {
        end();
        if (before) setenv("DBUS_SESSION_BUS_ADDRESS", before->c_str(), 1);
        else unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
};

// The bus closes under the child: the action hears the bus, not a SIGTERM (GLib's shared connection
// would raise one, which the log would then take for a signal that came), and the child lives on
// through it; a SIGTERM after it is a second end, which ends the process at once.
TEST(EndSignals, TheSessionBusClosingReachesTheActionAsItselfWithNoSignal) {
    OwnSessionBus bus;
    if (bus.pid <= 0) GTEST_SKIP() << "no session bus could be started (dbus-daemon is missing)";
    Child child(0, /*watch_bus=*/true);
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(child.next(), 'r');
    bus.end();
    EXPECT_EQ(child.next(), 0) << "the bus's end did not reach the action as the bus";
    EXPECT_EQ(end_cause_text(EndCause{0}), "the session bus closed");
    // No signal raised in the child after the bus's end: it is still there.
    ::usleep(300000);
    int st = 0;
    ASSERT_EQ(::waitpid(child.pid, &st, WNOHANG), 0) << "the child ended after the bus closed, status " << st;
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    const auto ended = child.status();
    ASSERT_TRUE(ended.has_value()) << "a SIGTERM after the bus's end did not end the process";
    ASSERT_TRUE(WIFSIGNALED(*ended));
    EXPECT_EQ(WTERMSIG(*ended), SIGTERM);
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
