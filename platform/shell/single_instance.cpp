/*
 * Keeps a program to one running copy by means of a file lock and a Unix stream socket. Opening an
 * instance tries the lock once, and the outcome decides the role: the holder may serve, while a
 * later copy connects and hands its launch over. A launch travels as one length-prefixed message
 * ended by shutting down the sending side; the reply is one acknowledgement byte, optionally
 * followed by text, ended by closing the connection. The listener handles one connection at a time
 * on its own thread, so the plugin posts each launch to the application's main loop. Stopping must
 * come before the lock is released.
 */
#include "platform/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/runtime/log.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::shell {
namespace {

constexpr std::string_view kMagic = "mivo-launch-1\n";
constexpr std::size_t kMaxMessage = 1u << 20;
// Checked before decode_launch sizes its vector, so a bad count cannot cause a huge allocation.
constexpr std::uint32_t kMaxArgs = 4096;
// What the first copy says back with its acknowledgement (a page's address) is short.
constexpr std::size_t kMaxAnswer = 4096;

// Appends the number lowest byte first, whatever the machine's own byte order: 258 becomes the
// bytes 2, 1, 0, 0.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    // The cast through unsigned char keeps bytes of 0x80 and above from being sign-extended and
    // spoiling the higher bits.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return true;
}

// Reads a length, then that many bytes, and moves the view past both. The length is compared with
// what remains before anything is copied. On failure the view may already have lost its four
// length bytes, so a caller has to give up on the whole message.
bool get_text(std::string_view& in, std::string& out) {
    std::uint32_t n;
    if (!get_u32(in, n) || n > in.size()) return false;
    out.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    // Equal size is refused too, because the copy below includes the terminating zero.
    if (s.size() >= sizeof addr.sun_path) return fail("the single-instance socket path is too long: " + s);
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

// Gives a connected descriptor that the caller must close, or -1 for every kind of failure, a path
// that is too long included.
int connect_to(const std::filesystem::path& path) {
    auto addr = address_of(path);
    if (!addr) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits until fd is readable or `ms` passes.
bool readable_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        // A hang-up or socket error also counts as readable; the recv that follows then reports
        // the end or the error.
        return r > 0;
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
        // gone into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

}  // namespace

Launch this_launch(int argc, char** argv) {
    Launch l;
    // A null entry becomes an empty string, so the later arguments keep their positions.
    for (int i = 0; i < argc; ++i) l.args.emplace_back(argv[i] ? argv[i] : "");
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) l.cwd = cwd.string();
    return l;
}

bool wait_for(Clock& clock, Nanos limit, Nanos poll, const std::function<bool()>& look) {
    const Nanos deadline = clock.awake() + limit;
    for (;;) {
        // With a limit of 100 ms and a poll of 50 ms, and looks that take no time, it looks at 0
        // and 50 and gives up at 100. A limit of zero returns false without looking at all.
        if (clock.awake() >= deadline) return false;
        if (look()) return true;
        clock.sleep_for(poll);
    }
}

// Layout: the magic, the argument count, each argument with its length, then the folder with its
// length. One argument "a" and the folder "/" make 14 + 4 + 5 + 5 = 28 bytes. Any change here
// needs the same change in decode_launch.
std::string encode_launch(const Launch& launch) {
    std::string out(kMagic);
    put_u32(out, std::uint32_t(launch.args.size()));
    for (const auto& a : launch.args) {
        put_u32(out, std::uint32_t(a.size()));
        out += a;
    }
    put_u32(out, std::uint32_t(launch.cwd.size()));
    out += launch.cwd;
    return out;
}

std::optional<Launch> decode_launch(std::string_view in) {
    if (!in.starts_with(kMagic)) return std::nullopt;
    in.remove_prefix(kMagic.size());
    std::uint32_t count;
    if (!get_u32(in, count) || count > kMaxArgs) return std::nullopt;
    Launch l;
    l.args.resize(count);
    for (auto& a : l.args)
        if (!get_text(in, a)) return std::nullopt;
    // Bytes left over after the folder make the message malformed, just as missing ones do.
    if (!get_text(in, l.cwd) || !in.empty()) return std::nullopt;
    return l;
}

// ---- listener ----

struct SingleInstance::Listener {
    // serve opens both descriptors; stop closes them once the thread has been joined, so run never
    // polls a closed one.
    int listen_fd = -1;
    int wake_fd = -1;
    std::thread thread;
    std::function<void(Launch)> on_launch;
    std::function<std::string()> answer;

    void run() {
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the listening socket, so a stop wins over connections that are
            // still queued.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve_one(fd);
            ::close(fd);
        }
    }

    void serve_one(int fd) {
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies the peer's user id, so the sender cannot simply claim one in the
        // message.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            log_warning("launch", "a launch from another user was refused");
            return;
        }
        std::string message;
        char buf[4096];
        for (;;) {
            if (!readable_within(fd, 2000)) return;  // a copy that says nothing in time is dropped
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The end of the stream marks the end of the message; hand_over produces it by
            // shutting down its sending side.
            if (n == 0) break;
            message.append(buf, std::size_t(n));
            if (message.size() > kMaxMessage) {
                log_warning("launch", "a launch message was too long and was refused");
                return;
            }
        }
        if (message.empty()) return;  // a copy looking whether we are here
        auto launch = decode_launch(message);
        if (!launch) {
            log_warning("launch", "a malformed launch message was refused");
            return;
        }
        // The acknowledgement goes out only for a launch that decoded, and before on_launch runs.
        // It therefore means received, not handled. If the answer throws or is longer than
        // kMaxAnswer, the byte is sent alone.
        std::string reply("\x01", 1);
        if (answer) {
            try {
                std::string said = answer();
                if (said.size() <= kMaxAnswer) reply += said;
            } catch (...) {
                log_error("launch", "the answer to a later launch could not be made");
            }
        }
        write_all(fd, reply);
        if (on_launch) {
            // An exception leaving this thread's function would terminate the process, so it is
            // caught and logged here and the listener goes on.
            try {
                on_launch(std::move(*launch));
            } catch (...) {
                log_error("launch", "handling a later launch failed");
            }
        }
    }
};

Result<std::unique_ptr<SingleInstance>> SingleInstance::open(const std::filesystem::path& folder) {
    std::unique_ptr<SingleInstance> si(new SingleInstance());
    auto lock_path = folder / "one-copy.lock";
    si->socket_path_ = folder / "single-instance.sock";
    // The lock lives as long as this open file, so the kernel drops it even when the copy crashes.
    // O_CLOEXEC keeps programs started by exec from inheriting it and holding it longer.
    si->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (si->lock_fd_ < 0) return fail("could not open " + lock_path.string() + ": " + std::strerror(errno));
    for (;;) {
        if (::flock(si->lock_fd_, LOCK_EX | LOCK_NB) == 0) {
            si->first_ = true;
            break;
        }
        if (errno == EINTR) continue;
        // Another holder is a normal outcome: open still succeeds, with first_ left false.
        if (errno == EWOULDBLOCK) break;
        return fail("could not lock " + lock_path.string() + ": " + std::strerror(errno));
    }
    return si;
}

SingleInstance::~SingleInstance() {
    // The socket file is removed while the lock is still held. In the other order a new first copy
    // could bind its socket and then have it unlinked by this one.
    stop();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SingleInstance::first_answers() const {
    int fd = connect_to(socket_path_);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool SingleInstance::wait_for_first(Clock& clock, Nanos limit, Nanos poll) const {
    return wait_for(clock, limit, poll, [this] { return first_answers(); });
}

bool SingleInstance::hand_over(const Launch& launch, std::chrono::milliseconds limit, std::string* answer) const {
    int fd = connect_to(socket_path_);
    if (fd < 0) return false;
    // Without the shutdown the listener would keep waiting for more bytes and never reply.
    bool ok = write_all(fd, encode_launch(launch)) && ::shutdown(fd, SHUT_WR) == 0;
    char ack = 0;
    // A refused launch shows as a connection closed without the byte, so recv does not return 1
    // and the result is false.
    if (ok) ok = readable_within(fd, int(limit.count())) && ::recv(fd, &ack, 1, 0) == 1 && ack == '\x01';
    // What follows the acknowledgement, up to the first copy's end of the connection. A first copy
    // that says nothing more closes at once; one that sends more than an answer may hold is not heard.
    std::string said;
    if (ok && answer) {
        char buf[1024];
        for (;;) {
            if (!readable_within(fd, int(limit.count()))) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            said.append(buf, std::size_t(n));
            // Only the text is discarded; the launch was acknowledged, so the result stays true.
            if (said.size() > kMaxAnswer) {
                said.clear();
                break;
            }
        }
        *answer = std::move(said);
    }
    ::close(fd);
    return ok;
}

Status SingleInstance::serve(std::function<void(Launch)> on_launch, std::function<std::string()> answer) {
    if (!first_) return fail("another copy holds the single-instance lock");
    if (listener_) return fail("the single-instance listener runs already");
    auto addr = address_of(socket_path_);
    if (!addr) return fail(addr.error());
    auto l = std::make_unique<Listener>();
    l->on_launch = std::move(on_launch);
    l->answer = std::move(answer);
    l->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l->listen_fd < 0) return fail(std::string("could not make the single-instance socket: ") + std::strerror(errno));
    // The lock is ours, so a socket file left here belongs to a copy that has ended.
    ::unlink(socket_path_.c_str());
    auto cleanup = [&](const char* what) {
        // The error text is built before close, which could overwrite errno.
        std::string text = std::string(what) + std::strerror(errno);
        ::close(l->listen_fd);
        return fail(text);
    };
    if (::bind(l->listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return cleanup("could not bind the single-instance socket: ");
    // Done before listen, so no connection can succeed until the file mode is in place.
    if (::chmod(socket_path_.c_str(), 0600) != 0) return cleanup("could not restrict the single-instance socket: ");
    if (::listen(l->listen_fd, 8) != 0) return cleanup("could not listen on the single-instance socket: ");
    l->wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (l->wake_fd < 0) return cleanup("could not make a wake-up for the single-instance listener: ");
    // The Listener is on the heap, so its address stays the same when the unique_ptr moves into
    // listener_. stop joins the thread before freeing it.
    Listener* raw = l.get();
    l->thread = spawn_named("mivo-one-copy", [raw] { raw->run(); });
    listener_ = std::move(l);
    return {};
}

bool SingleInstance::serving() const { return listener_ != nullptr; }

// Does nothing when no listener runs, so calling it again, as the destructor may, is harmless.
// Resetting listener_ at the end lets serve be called anew.
void SingleInstance::stop() {
    if (!listener_) return;
    // An eventfd takes writes of eight bytes, hence the 64-bit type; a nonzero value makes it
    // readable and ends the poll in run.
    std::uint64_t one = 1;
    (void)!::write(listener_->wake_fd, &one, sizeof one);
    if (listener_->thread.joinable()) listener_->thread.join();
    ::close(listener_->listen_fd);
    ::close(listener_->wake_fd);
    ::unlink(socket_path_.c_str());
    listener_.reset();
}

std::string already_runs_line(std::string_view main_page) {
    return "Mivo already runs: its main page is " + std::string(main_page) + "\n";
}

Plugin single_instance_plugin(std::shared_ptr<SingleInstance> instance, Launch launch,
                              std::function<void(App&, Launch)> on_second_copy, std::string main_window) {
    Plugin p;
    p.name = "single-instance";
    p.setup = [instance, launch = std::move(launch), on_second_copy, main_window](App& app) -> Status {
        if (instance->first()) {
            // The callbacks keep this bare pointer, so the App has to outlive the listener thread.
            App* a = &app;
            return instance->serve(
                [a, on_second_copy](Launch later) {
                    // Being behind a shared_ptr, the launch can be moved out inside a lambda that
                    // is not mutable, and copying the lambda does not copy the arguments.
                    auto shared = std::make_shared<Launch>(std::move(later));
                    (void)a->run_on_main([a, on_second_copy, shared] {
                        if (on_second_copy) on_second_copy(*a, std::move(*shared));
                    });
                },
                [a, main_window] { return a->backend().page_address(main_window).value_or(std::string()); });
        }
        std::string main_page;
        if (instance->hand_over(launch, std::chrono::seconds(5), &main_page)) {
            // The person's own terminal, as the browser shell's window lines at its start: the address
            // carries the page's token, so it goes nowhere else.
            if (!main_page.empty()) {
                std::string line = already_runs_line(main_page);
                std::fwrite(line.data(), 1, line.size(), stderr);
                std::fflush(stderr);
            }
            app.exit(0);
        }
        return {};
    };
    return p;
}

}  // namespace mivo::shell
