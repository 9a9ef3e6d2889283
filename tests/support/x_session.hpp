// Helpers of the tests that need an X display with an accessibility bus: an X server of our own,
// a session bus of our own, the GTK entry window of tests/platform/desktop/atspi/entry_app.cpp,
// and a stand-in for the window manager's announcement of the window in front.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace mivo::test_support {

using namespace std::chrono_literals;

// An X server of our own. The server picks a free display itself and writes its number to a pipe
// (-displayfd), so tests that start servers at the same time never race for one. `display` is
// empty when no server could be had. `screen` is its size and depth ("1920x1080x24").
struct XServer {
    pid_t pid = -1;
    std::string display;
    explicit XServer(const std::string& screen = "1920x1080x24") {
        // A server that said it listens but takes no client is started again, at most three times:
        // the tests judge the program, not a server that went away under a loaded machine. The
        // server never resets (-noreset): by default an X server starts over when its last client
        // leaves, and a client that connects during that reset is refused.
        for (int attempt = 0; attempt < 3; ++attempt) {
            start(screen);
            if (display.empty() || accepts_clients()) return;
            stop();
        }
        display.clear();
    }
    ~XServer() { stop(); }

private:
    bool accepts_clients() const {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
            const bool ok = xcb_connection_has_error(c) == 0;
            xcb_disconnect(c);
            if (ok) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGCONT);
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    void start(const std::string& screen) {
        display.clear();
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd_text = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-noreset", "-screen", "0", screen.c_str(),
                              "-nolisten", "tcp", nullptr};
        // Its output goes nowhere: a server left behind by a test that died must not hold the test
        // runner's pipes open.
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", O_RDWR, 0);
        posix_spawn_file_actions_addclose(&quiet, fds[0]);
        const int spawned = posix_spawnp(&pid, "Xvfb", &quiet, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&quiet);
        close(fds[1]);
        if (spawned != 0) {
            pid = -1;
            close(fds[0]);
            return;
        }
        // The number arrives as decimal digits and a line break once the server listens.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(fds[0], &c, 1) != 1) break;
            if (c == '\n') break;
            number.push_back(c);
        }
        close(fds[0]);
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) display = ":" + number;
    }

public:
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
};

inline xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(r);
    return a;
}

// A window manager (openbox) on the display named by DISPLAY, ready once it has announced itself on
// the root window; `running` is false when none could be started (openbox is missing).
struct WindowManager {
    pid_t pid = -1;
    bool running = false;
    WindowManager() {
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", O_RDWR, 0);
        const char* argv[] = {"openbox", "--sm-disable", nullptr};
        const int spawned = posix_spawnp(&pid, "openbox", &quiet, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) {
            pid = -1;
            return;
        }
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return;
        }
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const xcb_atom_t check = intern(c, "_NET_SUPPORTING_WM_CHECK");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!running && std::chrono::steady_clock::now() < deadline) {
            auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
            running = r && xcb_get_property_value_length(r) == 4;
            free(r);
            if (!running) std::this_thread::sleep_for(50ms);
        }
        xcb_disconnect(c);
    }
    ~WindowManager() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A session bus of our own; the accessibility bus is started on it when first asked for. What the
// services it starts keep in the desktop's settings (the accessibility bus keeps its switch there)
// stays in their memory: the person's settings are never touched.
struct SessionBus {
    pid_t pid = -1;
    SessionBus() {
        FILE* out = ::popen("GSETTINGS_BACKEND=memory dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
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
    ~SessionBus() {
        if (pid > 0) kill(pid, SIGTERM);
    }
};

// The GTK entry window, with its output read line by line.
struct EntryApp {
    pid_t pid = -1;
    int out = -1;
    std::string pending;
    int in = -1;
    EntryApp(const std::string& program, const std::string& text, int caret, int labels = 0) {
        int fds[2], ins[2];
        if (pipe(fds) != 0) return;
        if (pipe(ins) != 0) {
            close(fds[0]);
            close(fds[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ins[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, ins[1]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string caret_text = std::to_string(caret);
        const std::string labels_text = std::to_string(labels);
        const char* argv[] = {program.c_str(), text.c_str(), caret_text.c_str(), labels_text.c_str(), nullptr};
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        close(ins[0]);
        out = fds[0];
        in = ins[1];
    }
    ~EntryApp() {
        if (in >= 0) close(in);
        if (pid > 0) {
            kill(pid, SIGCONT);
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
    // Edits the entry as its user would ("set <text>").
    bool send(const std::string& line) {
        const std::string l = line + "\n";
        return in >= 0 && write(in, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    }
    // The next line, within the time limit.
    std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = pending.find('\n'); nl != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[512];
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }
};


// Puts the window in front as a window manager would, and gives it the input focus.
inline void activate(const std::string& display, xcb_window_t w) {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, intern(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &w);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

}  // namespace mivo::test_support
