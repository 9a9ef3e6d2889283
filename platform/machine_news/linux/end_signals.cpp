#include "platform/machine_news/end_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/runtime/named_thread.hpp"

namespace mivo::news {

namespace {

// Written by the handler: plain lock-free atomics and a file descriptor, nothing else. The first end
// is the signal's number, or kBusClosed.
constexpr int kBusClosed = -1;
std::atomic<int> g_first_signal{0};
std::atomic<int> g_pipe_in{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_end_signal(int signo) {
    const int saved_errno = errno;
    int none = 0;
    if (g_first_signal.compare_exchange_strong(none, signo)) {
        const unsigned char byte = static_cast<unsigned char>(signo);
        (void)!::write(g_pipe_in.load(), &byte, 1);
    } else {
        // A second signal: the default action of this one, as soon as the handler returns (the
        // signal is blocked while its handler runs).
        std::signal(signo, SIG_DFL);
        std::raise(signo);
    }
    errno = saved_errno;
}

}  // namespace

void note_session_bus_closed() {
    int none = 0;
    if (!g_first_signal.compare_exchange_strong(none, kBusClosed)) return;
    const unsigned char byte = 0;
    (void)!::write(g_pipe_in.load(), &byte, 1);
}

std::string end_cause_text(EndCause cause) {
    return cause.bus_closed() ? "the session bus closed" : end_signal_name(cause.signo);
}

std::string end_signal_name(int signo) {
    switch (signo) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "signal " + std::to_string(signo);
    }
}

Status catch_end_signals(std::function<void(EndCause)> on_first) {
    static std::atomic<bool> caught{false};
    if (caught.exchange(true)) return fail("the end signals are already caught");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("no pipe for the end signals: ") + std::strerror(errno));
    g_pipe_in.store(fds[1]);
    const int out = fds[0];
    auto reader = try_spawn_named("mivo-end-signals", [out, on_first = std::move(on_first)] {
        unsigned char byte = 0;
        for (;;) {
            const ssize_t n = ::read(out, &byte, 1);
            if (n == 1) break;
            if (n < 0 && errno == EINTR) continue;
            return;  // the pipe failed: the signals stay noted, but nothing acts on them
        }
        const int first = g_first_signal.load();
        on_first(EndCause{first == kBusClosed ? 0 : first});
    });
    if (!reader) return fail(reader.error());
    reader->detach();
    struct sigaction sa {};
    sa.sa_handler = on_end_signal;
    sa.sa_flags = SA_RESTART;  // other threads' system calls go on undisturbed
    sigemptyset(&sa.sa_mask);
    for (int s : kEndSignals) sigaddset(&sa.sa_mask, s);  // one handler at a time
    for (int s : kEndSignals) {
        struct sigaction before {};
        if (::sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;  // as nohup left it
        if (::sigaction(s, &sa, nullptr) != 0)
            return fail(std::string("could not catch ") + end_signal_name(s) + ": " + std::strerror(errno));
    }
    return {};
}

}  // namespace mivo::news
