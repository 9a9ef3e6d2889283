// Whether every other thread of this test process is asleep, read from /proc/self/task: the moment
// a virtual clock may move without running ahead of work that takes no clock time (a half that is
// opening its device, a command that is still reckoning), however slowly the machine or a sanitizer
// lets that work run.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mivo::capture::audio::testing {

// The text of a small file under /proc (empty when it cannot be read, e.g. its thread ended).
inline std::string read_proc_text(const std::string& path) {
    char buf[512];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Every other thread's id and how many times it has run so far; none while one of them is running
// or runnable (or blocked on the disk), or the folder cannot be read.
inline std::optional<std::vector<std::pair<long, std::uint64_t>>> sleeping_threads() {
    const long self = static_cast<long>(::syscall(SYS_gettid));
    std::vector<std::pair<long, std::uint64_t>> out;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return std::nullopt;
    bool asleep = true;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const long tid = std::strtol(e->d_name, nullptr, 10);
        if (tid == self) continue;
        const std::string folder = std::string("/proc/self/task/") + e->d_name;
        const std::string stat = read_proc_text(folder + "/stat");
        if (stat.empty()) continue;  // the thread ended meanwhile
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') {
            asleep = false;
            break;
        }
        // schedstat: time on the processor, time waiting for it, times it ran.
        std::istringstream sched(read_proc_text(folder + "/schedstat"));
        std::uint64_t on = 0, waiting = 0, runs = 0;
        sched >> on >> waiting >> runs;
        out.emplace_back(tid, runs);
    }
    ::closedir(dir);
    if (!asleep) return std::nullopt;
    std::sort(out.begin(), out.end());
    return out;
}

// Waits (in real time, at most `limit`) until every other thread is asleep in two looks in a row
// with no thread run between them (a thread woken between the looks shows). Gives
// whether they were.
inline bool await_other_threads_asleep(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::optional<std::vector<std::pair<long, std::uint64_t>>> last;
    for (;;) {
        auto now = sleeping_threads();
        if (now && last && *now == *last) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        if (!now) std::this_thread::sleep_for(std::chrono::microseconds(50));
        last = std::move(now);
    }
}

}  // namespace mivo::capture::audio::testing
