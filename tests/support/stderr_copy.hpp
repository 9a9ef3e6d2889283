// Keeps a copy of what the process writes on standard error while still showing it: fd 2 goes to a
// `tee` of its own, which writes to the old standard error and to a file. Unlike GoogleTest's
// CaptureStderr, whatever a crash writes last (a sanitizer's report, GLib's message before it
// aborts) still reaches the test's output, since `tee` outlives the process.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace mivo::test_support {

class StderrCopy {
public:
    StderrCopy() {
        file_ = std::filesystem::temp_directory_path() / ("mivo-stderr-" + std::to_string(getpid()) + "-" +
                                                          std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        int fds[2];
        if (pipe(fds) != 0) refuse("no pipe could be made");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        const std::string path = file_.string();
        const char* argv[] = {"tee", path.c_str(), nullptr};
        const bool spawned = posix_spawnp(&tee_, "tee", &actions, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        if (!spawned) refuse("tee could not be started");
        std::fflush(stderr);
        saved_ = dup(2);
        dup2(fds[1], 2);
        close(fds[1]);
    }
    ~StderrCopy() { take(); }

    // Gives standard error back and returns what was written on it meanwhile.
    std::string take() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, 2);  // the pipe's last writer goes: tee reads to its end and leaves
            close(saved_);
            saved_ = -1;
        }
        if (tee_ > 0) {
            // A child started meanwhile may hold the pipe open; tee has written all it read by then.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (waitpid(tee_, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > until) {
                    kill(tee_, SIGTERM);
                    waitpid(tee_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            tee_ = -1;
            std::ifstream in(file_);
            std::stringstream text;
            text << in.rdbuf();
            taken_ = text.str();
            std::error_code ec;
            std::filesystem::remove(file_, ec);
        }
        return taken_;
    }

    StderrCopy(const StderrCopy&) = delete;
    StderrCopy& operator=(const StderrCopy&) = delete;

private:
    // Without a copy a test that counts lines would count none and pass whatever was written.
    [[noreturn]] static void refuse(const char* why) {
        std::fprintf(stderr, "standard error cannot be copied: %s\n", why);
        std::abort();
    }

    std::filesystem::path file_;
    pid_t tee_ = -1;
    int saved_ = -1;
    std::string taken_;
};

}  // namespace mivo::test_support
