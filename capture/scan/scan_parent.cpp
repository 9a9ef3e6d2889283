#include "capture/scan/scan_parent.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/scan/background_priority.hpp"
#include "capture/scan/parent_watch.hpp"
#include "capture/scan/scan_child.hpp"
#include "core/runtime/child_descriptors.hpp"
#include "core/runtime/named_thread.hpp"

extern char** environ;

namespace mivo::capture {

std::optional<records::Scanned> read_scan_answer(std::string_view output) {
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        const bool last = end == std::string_view::npos;
        std::string_view line = output.substr(at, last ? std::string_view::npos : end - at);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.front() == '{') {
            auto s = records::parse_json_text_scanned(line);
            if (!s) return std::nullopt;
            return std::move(*s);
        }
        if (last) break;
        at = end + 1;
    }
    return std::nullopt;
}

namespace {

// Reads the pipe to its end (a read error ends reading and keeps what was read), then closes it.
std::string read_scan_output(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fd);
    return out;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The child's environment: this program's own, without any say about the child's priority or its
// parent but the ones given here.
std::vector<std::string> child_environment(bool foreground) {
    std::vector<std::string> out;
    const std::string prefix = std::string(kScanForegroundVariable) + "=";
    const std::string parent = std::string(kScanParentVariable) + "=";
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with(prefix) && !entry.starts_with(parent)) out.emplace_back(entry);
    }
    if (foreground) out.push_back(prefix + "1");
    out.push_back(scan_parent_entry());
    return out;
}

bool person_waits(const ScanChildSettings& settings) {
    return settings.person_waits && settings.person_waits->load(std::memory_order_relaxed);
}

enum class Run { answered, failed, raise };

// Runs one child and waits for it. `raise`: the child was in the background when a person came to
// wait for it, and was ended so that another can scan the piece at once.
Run run_child(const std::string& prog, const std::string& piece, Clock& clock, const ScanChildSettings& settings,
              bool foreground, std::optional<records::Scanned>& result) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Run::failed;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    close_all_but_standard(actions);  // the child gets its three and nothing else of ours
    std::string arg1(kScanSwitch);
    std::string arg2 = piece;
    char* argv[] = {const_cast<char*>(prog.c_str()), arg1.data(), arg2.data(), nullptr};
    std::vector<std::string> env_texts = child_environment(foreground);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child starts in a session of its own and, as background work, is lowered at once, so that
    // even its start-up (the program's libraries are loaded before it knows it is a scan child, which
    // lowers itself too) runs after other programs' work.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, prog.c_str(), &actions, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return Run::failed;
    }
    if (!foreground) (void)lower_to_background_priority(pid);

    auto remove_scratch = [pid] {
        std::error_code ec;
        std::filesystem::remove_all(scan_temp_dir(static_cast<std::uint32_t>(pid)), ec);
    };
    auto task = std::make_shared<std::packaged_task<std::string()>>([fd = fds[0]] { return read_scan_output(fd); });
    std::future<std::string> bytes = task->get_future();
    std::thread reader;
    try {
        reader = spawn_named("mivo-scan-output", [task] { (*task)(); });
    } catch (const std::system_error&) {
        ::close(fds[0]);
        kill_and_reap(pid);
        remove_scratch();
        return Run::failed;
    }
    Run outcome = Run::failed;
    const Nanos start = clock.awake();
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) {
            kill_and_reap(pid);
            reader.detach();
            break;
        }
        if (done == pid) {
            reader.join();
            result = read_scan_answer(bytes.get());
            outcome = Run::answered;
            break;
        }
        if (!foreground && person_waits(settings)) {
            kill_and_reap(pid);
            reader.detach();  // ends by itself when the pipe closes
            outcome = Run::raise;
            break;
        }
        if (clock.awake() - start > settings.limit) {
            kill_and_reap(pid);
            reader.detach();  // ends by itself when the pipe closes
            break;
        }
        clock.sleep_for(settings.poll);
    }
    remove_scratch();
    return outcome;
}

}  // namespace

std::optional<records::Scanned> scan_piece_in_child(const std::string& piece, Clock& clock, const ScanChildSettings& settings) {
    std::filesystem::path program = settings.program;
    if (program.empty()) {
        std::error_code ec;
        program = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
    }
    const std::string prog = program.string();
    std::optional<records::Scanned> result;
    Run run = run_child(prog, piece, clock, settings, person_waits(settings), result);
    if (run == Run::raise) run = run_child(prog, piece, clock, settings, true, result);
    return result;
}

}  // namespace mivo::capture
