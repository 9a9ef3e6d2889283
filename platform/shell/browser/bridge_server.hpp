// The browser shell's HTTP and WebSocket plumbing on 127.0.0.1 (Boost.Beast), behind a small
// interface: the shell's own rules (which requests are served, the token, the bridge's messages)
// live in browser_backend.cpp, and the Beast machinery is compiled once, in bridge_server.cpp.
// Everything runs on the server's io_context: on its own thread until run() takes it over.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/result.hpp"

namespace mivo::shell::bridge_server {

// One HTTP request, as the shell's checks read it.
struct Request {
    std::string_view method;  // "GET", "HEAD", …
    std::string_view target;
    std::string_view host;
    std::optional<std::string_view> origin;
    std::string_view accept_encoding;
    bool upgrade = false;  // a WebSocket upgrade
};

// The answer to a request that is not taken on as a WebSocket. A HEAD request gets the headers alone.
struct Reply {
    unsigned status = 200;
    std::string mime;
    std::string body;
    bool brotli = false;  // body is one Brotli stream (Content-Encoding: br)
    bool close = false;   // the connection ends after the answer
};

enum class CloseCode { going_away, policy_error };

// One open WebSocket. send, post and close may be called from any thread (nothing happens once the
// server has stopped); queue and shut only on the socket's own handlers (a Peer's calls, posted tasks).
class Socket {
public:
    virtual ~Socket() = default;
    // Sends a text message: at once when called from within the socket's own handlers.
    virtual void send(std::string text) = 0;
    // Runs `task` later on the socket's handlers.
    virtual void post(std::function<void()> task) = 0;
    virtual void close(CloseCode code) = 0;
    // Queues a text message; nothing is sent before accepted() or after the socket began closing.
    virtual void queue(std::string text) = 0;
    virtual void shut(CloseCode code) = 0;
    // The first message passed the peer's checks: the time limit for it stops, and sending starts.
    virtual void accepted() = 0;
};

// The shell's side of one WebSocket. Its calls come from the socket's own handlers.
class Peer {
public:
    virtual ~Peer() = default;
    // The socket is open; the peer may keep it (weakly) to send from other threads.
    virtual void opened(const std::shared_ptr<Socket>& socket) = 0;
    // One whole message (text or binary). Without accepted(), the first message's time limit runs on
    // and the socket closes with a policy error when it passes.
    virtual void message(Socket& socket, std::string_view data, bool text) = 0;
};

// What becomes of a request: a reply, or a WebSocket for a peer.
struct Decision {
    std::optional<Reply> reply;
    std::shared_ptr<Peer> peer;  // when there is no reply
};

// Anyone on the machine can connect to the port. A connection counts as unproven until its
// WebSocket's first message passes the peer's checks (accepted()); every page request and its
// connection stays unproven. An unproven connection has `request_wait` for each request head (from
// its start or its previous answer) and `first_message_wait` for the WebSocket's first message;
// at most `max_unproven` are open at once, and one more closes the oldest, so a real page, which
// asks as soon as it connects, always gets through.
struct Options {
    std::function<Decision(const Request&)> decide;
    std::size_t max_message_bytes = 8u << 20;  // larger messages close the socket
    std::chrono::milliseconds first_message_wait{5'000};
    std::chrono::milliseconds request_wait{5'000};
    std::size_t max_unproven = 64;
};

class Server {
public:
    explicit Server(Options options);
    ~Server();

    // Listens on 127.0.0.1 (port 0: an ephemeral port); the port listened on.
    Result<std::uint16_t> listen(std::uint16_t port);
    // Serves on a thread of its own, named `thread_name`.
    void start(const char* thread_name);
    // Stops serving for good: the thread ends, and from then on nothing is handed to the io_context.
    // The listening socket is closed by a task of the io_context (for a run() under way).
    void stop();
    // Closes the listening socket at once: only when no thread runs the io_context any more.
    void close_listener();
    // Takes the serving over onto the calling thread: the own thread stops between two handlers, and
    // whatever it had not run yet runs here. Returns once interrupt() is called.
    void take_over();
    void run();
    void interrupt();
    // Runs `task` on the io_context.
    void post(std::function<void()> task);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace mivo::shell::bridge_server
