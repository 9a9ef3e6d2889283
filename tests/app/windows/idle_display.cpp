// The real program sleeps when nothing happens: started on an X server and a session bus of its own
// (with and without a tray host), or on the browser shell, left to settle, it may use only a small
// share of one core. A main loop that spins takes a whole core; one that sleeps, well under 1 %. The
// bound leaves room for a loaded two-core machine and the sanitizers. The program without a tray
// host then sees its session bus end, as at a log-out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tests/support/tray_host.hpp"
#include "tests/support/x_session.hpp"

extern char** environ;

namespace mivo::app::windows {
namespace {

using namespace std::chrono_literals;
using test_support::SessionBus;
using test_support::TrayHost;
using test_support::XServer;

constexpr auto kSettle = 4s;
constexpr auto kMeasured = 6s;
constexpr double kMostOfACore = 0.2;

// The program with its standard error read line by line.
class Program {
public:
    explicit Program(const std::map<std::string, std::string>& extra) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        env.erase("WAYLAND_DISPLAY");
        env.erase("MIVO_BROWSER_PORT");
        for (const auto& [k, v] : extra) env[k] = v;
        std::vector<std::string> flat;
        for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : flat) envp.push_back(s.data());
        envp.push_back(nullptr);

        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string program = MIVO_BINARY_DIR "/app/mivo";
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + 15s;
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
        if (out_ >= 0) close(out_);
    }
    pid_t pid() const { return pid_; }
    const std::string& said() const { return said_; }
    // Its exit status once it has ended within `limit` (reading what it says meanwhile); none if it
    // runs on.
    std::optional<int> ended_within(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            drain(50ms);
        }
        return std::nullopt;
    }

    // Reads standard error until a line holds `text`, within `limit`.
    bool wait_for(const std::string& text, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (said_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return false;  // it ended
            said_.append(buf, std::size_t(n));
        }
        return true;
    }
    // Keeps reading what it says, so that a full pipe never stops it, for `how_long`.
    void drain(std::chrono::milliseconds how_long) {
        const auto deadline = std::chrono::steady_clock::now() + how_long;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(left);
                return;
            }
            said_.append(buf, std::size_t(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string said_;
};

// User and system CPU of the process itself (its children not counted), in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Its share of one core over `kMeasured`, once it has settled.
double idle_share(Program& p) {
    p.drain(kSettle);
    const long before = cpu_ticks(p.pid());
    const auto t0 = std::chrono::steady_clock::now();
    p.drain(kMeasured);
    const long after = cpu_ticks(p.pid());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(after - before) / double(sysconf(_SC_CLK_TCK)) / took;
}

std::map<std::string, std::string> private_folders(const test_support::TempDir& dir) {
    const std::string home = dir.path().string();
    const std::string run = home + "/run";
    mkdir(run.c_str(), 0700);
    return {{"MIVO_PLATFORM", "sim"}, {"HOME", home},           {"XDG_DATA_HOME", home + "/data"},
            {"XDG_RUNTIME_DIR", run}, {"XDG_CONFIG_HOME", home + "/config"}, {"XDG_CACHE_HOME", home + "/cache"}};
}

void gtk_program_sleeps(bool with_tray_host) {
    XServer x;
    if (x.display.empty()) GTEST_SKIP() << "no X server could be started";
    setenv("DISPLAY", x.display.c_str(), 1);
    SessionBus bus;
    if (bus.pid <= 0) GTEST_SKIP() << "dbus-daemon is not available";
    std::optional<TrayHost> host;
    if (with_tray_host) {
        host.emplace();
        ASSERT_TRUE(host->owned());
    }
    test_support::TempDir home;
    auto env = private_folders(home);
    env["MIVO_SHELL"] = "gtk";
    env["DISPLAY"] = x.display;
    env["MIVO_LOG"] = "shell:debug";  // the page's first word to the program is a debug line
    Program p(env);
    ASSERT_GT(p.pid(), 0);
    ASSERT_TRUE(p.wait_for("debug shell: window main: the page spoke", 90s)) << p.said();
    if (with_tray_host) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!host->item() && std::chrono::steady_clock::now() < deadline) p.drain(100ms);
        ASSERT_TRUE(host->item().has_value()) << "the tray item never registered";
    }
    const double share = idle_share(p);
    EXPECT_LT(share, kMostOfACore) << "idle, the program used " << share * 100 << " % of a core";
    if (with_tray_host) return;
    // Then only the session bus ends, as at a log-out: the program ends with it, code 0, and its log
    // says the bus closed and that nothing was recording, never that a SIGTERM came.
    kill(bus.pid, SIGTERM);
    bus.pid = -1;
    const auto status = p.ended_within(15s);
    ASSERT_TRUE(status.has_value()) << "the program ran on after its session bus ended: " << p.said();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << ": " << p.said();
    EXPECT_NE(p.said().find("info session: the session bus closed: the session ends; nothing is recording; ending"),
              std::string::npos)
        << p.said();
    EXPECT_EQ(p.said().find("SIGTERM"), std::string::npos) << p.said();
}

TEST(IdleProgram, TheGtkProgramSleepsWithATrayHost) { gtk_program_sleeps(true); }

TEST(IdleProgram, TheGtkProgramSleepsWithoutATrayHost) { gtk_program_sleeps(false); }

TEST(IdleProgram, TheBrowserShellSleeps) {
    test_support::TempDir home;
    auto env = private_folders(home);
    env["MIVO_SHELL"] = "browser";
    env.erase("DISPLAY");
    unsetenv("DISPLAY");
    Program p(env);
    ASSERT_GT(p.pid(), 0);
    ASSERT_TRUE(p.wait_for("[mivo] window main: http", 60s)) << p.said();
    const double share = idle_share(p);
    EXPECT_LT(share, kMostOfACore) << "idle, the program used " << share * 100 << " % of a core";
}

}  // namespace
}  // namespace mivo::app::windows
