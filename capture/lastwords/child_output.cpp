/*
 * Spawns a child with its standard output on a pipe, drains that pipe on a second thread and polls
 * for the child's exit on the caller's. Draining during the wait matters, because a child that
 * fills the pipe would block and never exit. The text passes between the threads in a shared,
 * locked buffer that lives on when the caller gives up first.
 */
#include "capture/lastwords/child_output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "core/runtime/child_descriptors.hpp"
#include "core/runtime/named_thread.hpp"

extern char** environ;

namespace mivo::lastwords {

namespace {

struct Gathered {
    std::mutex mu;
    std::string out;
    bool done = false;
    bool failed = false;
};

}  // namespace

std::optional<ChildOutput> run_child_for_output(Clock& clock, const std::string& program,
                                                const std::vector<std::string>& args, Nanos limit) {
    int pipe_fds[2];
    // Close-on-exec keeps the pipe out of other programs started meanwhile; a write end held there
    // would delay the end of the output. The copy made on descriptor 1 does not carry the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Added after the dup2, since the actions run in order and the pipe must still be open when it
    // is copied.
    close_all_but_standard(actions);
    std::vector<std::string> argv_text;
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argv_text, which must be complete by now: a later push_back could
    // move the strings.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = program.find('/') == std::string::npos
                       ? ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                       : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent's write end is closed next, because the reader sees the end of the output only
    // once all write ends are closed.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }
    auto gathered = std::make_shared<Gathered>();
    const int read_fd = pipe_fds[0];
    std::thread reader;
    try {
        reader = spawn_named("mivo-child-output", [gathered, read_fd] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(read_fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;  // a read error only ends the output early
                std::lock_guard g(gathered->mu);
                gathered->out.append(buf, static_cast<std::size_t>(n));
            }
            ::close(read_fd);
            std::lock_guard g(gathered->mu);
            gathered->done = true;
        });
    } catch (...) {
        ::close(read_fd);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    const Nanos started = clock.awake();
    int status = 0;
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        // An interrupted waitpid is simply polled again; any other error gives up just as the time
        // limit does. The blocking waitpid after the kill keeps the child from staying a zombie.
        if ((w < 0 && errno != EINTR) || clock.awake() - started > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            // The reader's own pointer keeps the buffer alive, and the reader closes the pipe
            // itself.
            reader.detach();  // left to finish on its own
            return std::nullopt;
        }
        clock.sleep_for(std::chrono::milliseconds(50));
    }
    // The pipe can still hold output after the child has exited, so the text is complete only
    // after the join.
    reader.join();
    ChildOutput result;
    // A child ended by a signal has no exit code and gives -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::lock_guard g(gathered->mu);
    result.out = std::move(gathered->out);
    return result;
}

}  // namespace mivo::lastwords
