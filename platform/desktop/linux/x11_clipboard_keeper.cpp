/*
 * Launches a helper process, passes it a selection's content over a socket pair and waits for a
 * one-byte verdict. keeper_message() and read_keeper_message() are the two ends of one byte
 * format, a fixed first line followed by numbers and length-prefixed texts, so they must change
 * together. start_clipboard_keeper() sends the message and reads the verdict in a single poll loop
 * under one deadline. A child that answers 'k' is left running and its pid goes to the caller;
 * after any other outcome the child is reaped before the function returns.
 */
#include "platform/desktop/linux/x11_clipboard_keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/runtime/child_descriptors.hpp"

extern char** environ;

namespace mivo::desktop {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kMagic = "mivo-clipboard-keeper 1\n";

// Eight bytes, lowest first, whatever the machine's byte order: 300 (0x12c) goes out as 2c 01 and
// six zeros.
void put_number(std::string& out, std::uint64_t n) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

void put_text(std::string& out, std::string_view text) {
    put_number(out, text.size());
    out.append(text);
}

// Each successful read removes its bytes from the front of `rest`. A failed text() may already
// have consumed the length, so a caller must give up at the first false.
struct Cursor {
    std::string_view rest;
    bool number(std::uint64_t& n) {
        if (rest.size() < 8) return false;
        n = 0;
        // Without the unsigned cast, a byte such as 0xff could sign-extend and set all the higher
        // bits of n.
        for (int i = 0; i < 8; ++i) n |= std::uint64_t(static_cast<unsigned char>(rest[i])) << (8 * i);
        rest.remove_prefix(8);
        return true;
    }
    bool text(std::string& out) {
        std::uint64_t n = 0;
        // The length is checked against what remains after its own eight bytes: a length of 5 with
        // 3 bytes left fails, while 0 gives an empty text.
        if (!number(n) || n > rest.size()) return false;
        out.assign(rest.substr(0, n));
        rest.remove_prefix(n);
        return true;
    }
};

void end_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::string keeper_message(const KeeperHandOver& hand_over) {
    std::string out(kMagic);
    put_text(out, hand_over.display);
    put_number(out, hand_over.owner);
    put_text(out, hand_over.selection);
    put_number(out, hand_over.formats.size());
    for (const auto& f : hand_over.formats) {
        put_text(out, f.name);
        put_text(out, f.bytes);
    }
    return out;
}

std::optional<KeeperHandOver> read_keeper_message(std::string_view bytes) {
    if (!bytes.starts_with(kMagic)) return std::nullopt;
    Cursor c{bytes.substr(kMagic.size())};
    KeeperHandOver h;
    std::uint64_t owner = 0, count = 0;
    if (!c.text(h.display) || !c.number(owner) || !c.text(h.selection) || !c.number(count)) return std::nullopt;
    h.owner = static_cast<unsigned long>(owner);
    // The count reserves nothing up front, so one larger than the data simply fails at the first
    // missing format.
    for (std::uint64_t i = 0; i < count; ++i) {
        ClipFormat f;
        if (!c.text(f.name) || !c.text(f.bytes)) return std::nullopt;
        h.formats.push_back(std::move(f));
    }
    if (!c.rest.empty() || h.selection.empty()) return std::nullopt;
    return h;
}

Result<pid_t> start_clipboard_keeper(const std::string& program, const KeeperHandOver& hand_over,
                                     std::chrono::milliseconds limit) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return fail(std::string("no socket for the keeper: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    close_all_but_standard(actions);
    // A session of its own, so that the end of the program's terminal or process group leaves it
    // be, with the signals as a new program has them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    // Blocked and ignored signals survive exec, so both are reset here.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string arg0 = program, arg1 = kKeepClipboardSwitch;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number itself, hence strerror(rc) below and not errno.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        return fail("the keeper program " + program + " did not start: " + std::strerror(rc));
    }
    const int fd = sv[0];
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string message = keeper_message(hand_over);
    const auto deadline = Steady::now() + limit;
    std::size_t sent = 0;
    char word = 0;
    bool answered = false;
    while (!answered) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        // A negative timeout would make poll wait forever. Less than one millisecond left rounds
        // down to 0 and ends the loop.
        if (left <= 0) break;
        // POLLOUT is requested only while bytes remain; a writable socket would otherwise wake
        // poll at once, again and again.
        pollfd p{fd, static_cast<short>(POLLIN | (sent < message.size() ? POLLOUT : 0)), 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if ((p.revents & POLLOUT) && sent < message.size()) {
            // With MSG_NOSIGNAL, a child that has died yields an error here instead of a SIGPIPE.
            const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            if (n > 0) sent += static_cast<std::size_t>(n);
            // Closing only the sending side marks the end of the message and keeps the way back
            // open for the verdict.
            if (sent == message.size()) ::shutdown(fd, SHUT_WR);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(fd, &word, 1);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            answered = n == 1;
            // Zero bytes means the child's end is closed, which shows only because the parent
            // closed its own copy of sv[1].
            if (n <= 0) break;
        }
    }
    ::close(fd);
    if (answered && word == 'k') return pid;
    if (answered && word == 'n') {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail("another program copied meanwhile");
    }
    // Reached on timeout, socket error, early close or an unknown byte; ending the child keeps it
    // from taking the selection after failure was reported.
    end_child(pid);
    return fail("the keeper did not take the clipboard within " + std::to_string(limit.count()) + " ms");
}

}  // namespace mivo::desktop
