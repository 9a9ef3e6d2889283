#include "platform/shell/relaunch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "core/runtime/named_thread.hpp"

namespace mivo::shell {

namespace {

// Sockets, locks and files of this copy must not live on in the next one (its single-copy lock,
// its listeners): every descriptor but the standard three closes on exec.
void close_on_exec_all() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return;
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == own) continue;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(d);
}

Result<std::filesystem::path> read_program_link() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("could not find the running program file: " + ec.message());
    // Asked late, after the file was replaced or removed: the path it had.
    std::string s = p.string();
    static constexpr std::string_view deleted = " (deleted)";
    if (s.ends_with(deleted)) s.resize(s.size() - deleted.size());
    return std::filesystem::path(s);
}

}  // namespace

const Result<std::filesystem::path>& started_program_file() {
    static const Result<std::filesystem::path> file = read_program_link();
    return file;
}

namespace {

// The whole of a small file such as a process's "stat", or nothing when it cannot be read: a process
// that ends between the opening and the reading fails the read with "No such process".
std::optional<std::string> read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, std::size_t(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

std::vector<int> inherited_children(const std::filesystem::path& processes) {
    std::vector<int> out;
    const pid_t self = ::getpid();
    DIR* d = ::opendir(processes.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || !end || *end) continue;
        const auto stat = read_small_file((processes / e->d_name / "stat").string());
        if (!stat) continue;  // gone meanwhile, or not ours to read
        // "pid (name) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
        auto close = stat->rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat->c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (ppid == self) out.push_back(int(pid));
    }
    ::closedir(d);
    return out;
}

std::size_t reap_inherited_children() {
    auto children = inherited_children();
    if (children.empty()) return 0;
    // The reaper takes no signal: they stay for the threads that wait on them. A thread starts with
    // its maker's mask, so the mask is full while it is made.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    auto reaper = try_spawn_named("mivo-reaper", [children] {
        for (int pid : children) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!reaper) return 0;
    reaper->detach();
    return children.size();
}

Status exec_self(const std::vector<std::string>& args) {
    const auto& file = started_program_file();
    close_on_exec_all();
    std::vector<char*> argv;
    static char fallback[] = "mivo";
    if (args.empty()) argv.push_back(fallback);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (file) ::execv(file->c_str(), argv.data());
    // Nothing is at that path any more (or it could not be had): the program that runs now.
    if (!file || errno == ENOENT) ::execv("/proc/self/exe", argv.data());
    return fail(std::string("could not start the program again: ") + std::strerror(errno));
}

}  // namespace mivo::shell
