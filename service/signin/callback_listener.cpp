/*
 * Waits on a loopback port for the browser to come back from a sign-in or connect page, and turns
 * its request into CallbackParams. open_loopback_listener binds a port, and await_sign_in_callback
 * then blocks its caller while a second thread runs the io_context. On that thread Server accepts
 * connections, and a Connection reads one request header, answers with a page and passes the
 * parsed callback to Server::finish. The outcome crosses to the waiting caller through
 * Impl::served, guarded by Impl::lock. A newer flow, a failed opener or the deadline ends the same
 * wait.
 */
#include "service/signin/callback_listener.hpp"

#include <openssl/crypto.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/runtime/child_descriptors.hpp"
#include "core/runtime/named_thread.hpp"
#include "core/runtime/said_value.hpp"
#include "service/http/utf8_text.hpp"

namespace mivo::service {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr int kBacklog = 128;
// A failed accept (no descriptor free, the connection gone meanwhile) is tried again after this.
constexpr std::chrono::milliseconds kAcceptPause{50};

DoorPages pages_of(std::string_view ok, std::string_view failed) {
    return {"/callback", callback_page(ok), callback_page(failed)};
}

// Gives -1 for a character that is no hex digit; form_url_decode tests for that before it does any
// arithmetic.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the white-space character at `i` of well-formed UTF-8 text, or 0.
std::size_t white_space_at(std::string_view t, std::size_t i) {
    unsigned char c = t[i];
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Past the end this gives 0, which matches none of the bytes looked for, so a character cut
    // short at the end counts as no white space and nothing beyond the view is read.
    auto at = [&](std::size_t k) { return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0; };
    // U+0085 and U+00A0.
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;                     // U+1680
    if (c == 0xE2 && at(1) == 0x80) {  // U+2000..200A, 2028, 2029, 202F
        const unsigned char d = at(2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;                     // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;                     // U+3000
    return 0;
}

// Connection holds a pointer to Server and Server makes Connections, so the members of Connection
// that use the server are defined after both classes.
class Server;

// An accept failure that passes: the process or the system is out of descriptors or memory for a
// moment, or the caller went away before it was taken.
bool passing(const boost::system::error_code& ec) {
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted ||
        ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory)
        return true;
    // ENFILE and EPROTO are bare errno numbers, so they are compared within the system category
    // alone; in another category the same number would mean something else.
    return ec.category() == boost::system::system_category() && (ec.value() == ENFILE || ec.value() == EPROTO);
}

// One caller's exchange: read a header, answer, close. Its pending handlers hold shared pointers
// to it and keep it alive, while the server's list holds weak ones. It owns a share of the server,
// so a strong list there would make a cycle that never frees either.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // timer_ takes its executor from socket_, so socket_ has to stay declared before it.
    Connection(tcp::socket socket, std::shared_ptr<Server> server)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(std::move(server)) {}
    void start();
    void close();

private:
    void read();
    // Searches from the start on every read, because the blank line may arrive split over two
    // reads. Bare line feeds are taken as well as CR LF.
    bool header_complete() const {
        std::string_view seen(buf_.data(), filled_);
        return seen.find("\r\n\r\n") != std::string_view::npos || seen.find("\n\n") != std::string_view::npos;
    }
    void handle();
    void answer(std::string_view bytes, std::optional<CallbackParams> outcome);

    tcp::socket socket_;
    asio::steady_timer timer_;
    std::shared_ptr<Server> server_;
    // The size of this buffer is the limit on the header; nothing grows it.
    std::array<char, kRequestHeaderLimit> buf_{};
    std::size_t filled_ = 0;
    // The answer's bytes, kept here because async_write reads them after answer() has returned.
    std::string out_;
};

// Anyone on the machine can connect to the listener. What one caller holds is bounded: a
// connection has kRequestHeaderTime to send its request header, of at most kRequestHeaderLimit
// bytes, and at most kCallbackConnections are open at once. When one more comes, the oldest is
// closed: the browser sends its request as soon as it connects, so it is always among the newest and
// gets through however many connections sit there half-open.
class Server : public std::enable_shared_from_this<Server> {
public:
    using Finish = std::function<void(Result<CallbackParams>)>;
    // The acceptor and the pages are held by reference and must outlive the server's use of them.
    Server(tcp::acceptor& acceptor, const DoorPages& pages, Finish finish)
        : acceptor_(acceptor), pause_(acceptor.get_executor()), pages_(pages), finish_(std::move(finish)) {}

    // One accept is outstanding at a time, and its handler starts the next. The handlers hold
    // `self`, which is what keeps the server alive once serve() has returned.
    void accept() {
        acceptor_.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
            if (self->done_) return;
            if (ec == asio::error::operation_aborted) return;
            // Any other failure ends the whole wait with an error, since trying again would not
            // help.
            if (ec && !passing(ec)) return self->finish(fail("loopback listener failed: " + ec.message()));
            if (ec) {
                // No descriptor free, or the caller left before it was taken: not the listener's
                // end. A descriptor is made free and the accept tried again shortly.
                self->close_oldest();
                self->pause_.expires_after(kAcceptPause);
                // If finish() closes the acceptor during this pause, the accept tried afterwards
                // fails and its handler returns on done_.
                self->pause_.async_wait([self](boost::system::error_code waited) {
                    if (!waited) self->accept();
                });
                return;
            }
            close_on_exec(socket.native_handle());
            // Room is made before the new connection is added, so the list does not grow past
            // kCallbackConnections.
            if (self->open_.size() >= kCallbackConnections) self->close_oldest();
            auto connection = std::make_shared<Connection>(std::move(socket), self);
            self->open_.push_back(connection);
            connection->start();
            self->accept();
        });
    }
    // A connection that ended leaves the list of open ones.
    void closed(const Connection* connection) {
        // Entries whose connection is already gone are swept out along with the one named.
        std::erase_if(open_, [connection](const std::weak_ptr<Connection>& w) {
            auto c = w.lock();
            return !c || c.get() == connection;
        });
    }
    // The first outcome wins and later ones are dropped. Closing the acceptor ends the pending
    // accept, and connections still reading close themselves when their next read completes and
    // they see done().
    void finish(Result<CallbackParams> outcome) {
        if (done_) return;
        done_ = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        finish_(std::move(outcome));
    }
    bool done() const { return done_; }
    const DoorPages& pages() const { return pages_; }

private:
    void close_oldest() {
        // The entry is popped before close() is called, because close() comes back through
        // closed() and changes this same list. Expired entries are skipped until one live
        // connection has been closed.
        while (!open_.empty()) {
            auto oldest = open_.front().lock();
            open_.pop_front();
            if (oldest) return oldest->close();
        }
    }

    tcp::acceptor& acceptor_;
    asio::steady_timer pause_;
    std::deque<std::weak_ptr<Connection>> open_;  // oldest first
    const DoorPages& pages_;
    Finish finish_;
    // Needs no lock: serve() calls accept() before the thread starts, and from then on the
    // handlers run on that one thread.
    bool done_ = false;
};

void Connection::start() {
    // The whole exchange, answer included, has this long.
    timer_.expires_after(kRequestHeaderTime);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->close();  // too slow: dropped unanswered
    });
    read();
}

void Connection::read() {
    // New bytes go after those already held. The space offered is never empty, because a full
    // buffer goes to handle() instead of another read.
    socket_.async_read_some(asio::buffer(buf_.data() + filled_, buf_.size() - filled_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                if (self->server_->done()) return self->close();
                                self->filled_ += n;
                                if (ec) {
                                    // The peer finished sending: what came is the request.
                                    if (ec == asio::error::eof && self->filled_ > 0) return self->handle();
                                    return self->close();
                                }
                                // A full buffer is handled even without its blank line: the
                                // request line comes first, so the target may well be whole.
                                if (self->header_complete() || self->filled_ == self->buf_.size()) return self->handle();
                                self->read();
                            });
}

void Connection::handle() {
    // white_space_at expects well-formed UTF-8, so stray bytes are replaced before the text is
    // split into words.
    const std::string text = http::utf8_lossy(std::string_view(buf_.data(), filled_));
    auto target = request_target(text);
    if (!target) return close();
    const DoorPages& pages = server_->pages();
    // A prefix test, so that the query may follow the path. A request for another path, such as
    // "/favicon.ico", gets the not-found answer and no outcome, and the wait goes on.
    if (!target->starts_with(pages.path)) return answer(kNotFoundAnswer, std::nullopt);
    CallbackParams params = parse_callback_target(*target);
    // Any refusal sets `message`, even to an empty string, so its presence picks the page. The
    // reference is into the server's pages, not into `params`, which is moved on the next line.
    const std::string& page = params.message ? pages.failed : pages.ok;
    answer(page, std::move(params));
}

// Sends `bytes` and then closes. An outcome, when given, is delivered even if the write failed, as
// when the browser left early: the callback itself had already arrived.
void Connection::answer(std::string_view bytes, std::optional<CallbackParams> outcome) {
    out_.assign(bytes);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), outcome = std::move(outcome)](boost::system::error_code, std::size_t) mutable {
                          // Kept before the browser sees the end of its page.
                          if (outcome) self->server_->finish(std::move(*outcome));
                          boost::system::error_code ignored;
                          // The page carries no Content-Length, so the end of the stream is what
                          // tells the browser that it is complete.
                          self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                          self->close();
                      });
}

// May be reached twice, for instance from the timer and from a read that ended because of it; the
// is_open() test makes the second call do nothing. Closing the socket also ends its pending read
// or write, whose handler then lets go of the connection.
void Connection::close() {
    boost::system::error_code ignored;
    timer_.cancel();
    if (socket_.is_open()) {
        socket_.close(ignored);
        server_->closed(this);
    }
}

}  // namespace

// A whole HTTP answer, header included. The sentence is inserted without escaping, so it has to be
// fixed text that is valid as HTML.
std::string callback_page(std::string_view sentence) {
    std::string page =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
        "<!doctype html><html lang=en><meta charset=utf-8><title>Mivo</title><body style=\""
        "background:#0e0f13;color:#e8e6e1;font:16px/1.6 -apple-system,system-ui,sans-serif;display:grid;"
        "place-items:center;height:100vh;margin:0\"><p>";
    page += sentence;
    page += "</p>";
    return page;
}

// Built at the first call and kept until the program ends, so the reference a Server holds stays
// valid. The other doors' pages work the same way.
const DoorPages& sign_in_pages() {
    static const DoorPages p = pages_of("Mivo is finishing signing you in. You can close this tab.",
                                        "Signing in did not work. Mivo says why \xE2\x80\x94 you can close this tab.");
    return p;
}
const DoorPages& identities_pages() {
    static const DoorPages p = pages_of("Mivo is adding this way to sign in. You can close this tab.",
                                        "That way to sign in was not added. You can close this tab.");
    return p;
}
const DoorPages& slack_pages() {
    static const DoorPages p = pages_of("Mivo is connecting Slack. You can close this tab.",
                                        "Slack was not connected. Mivo says why \xE2\x80\x94 you can close this tab.");
    return p;
}
const DoorPages& teams_pages() {
    static const DoorPages p =
        pages_of("Mivo is connecting Microsoft Teams. You can close this tab.",
                 "Microsoft Teams was not connected. Mivo says why \xE2\x80\x94 you can close this tab.");
    return p;
}
const DoorPages& calendar_pages() {
    static const DoorPages p =
        pages_of("Mivo is connecting your calendar. You can close this tab.",
                 "The calendar was not connected. Mivo says why \xE2\x80\x94 you can close this tab.");
    return p;
}

// Turns "a%2Fb+c" into "a/b c": 2 * 16 + 15 is 47, the slash. A "%" without two hex digits after
// it stays as it is, so "100%" is unchanged.
std::string form_url_decode(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = value[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
            i += 2;
        } else {
            bytes += static_cast<char>(c);
        }
    }
    // Repaired only after all bytes are gathered, because one character can span several escapes:
    // "%C3%A9" is a single letter.
    return http::utf8_lossy(bytes);
}

namespace {

// A refusal of one kind of connection that the service passes back ("link_error", "calendar_error",
// …): the browser is shown the failed page for it, as the main page says it failed.
bool is_kind_error(std::string_view key) {
    return key == "link_error" || key == "slack_error" || key == "calendar_error" || key == "teams_error" ||
           key == "mailbox_error";
}

}  // namespace

// Without a "?" every field stays unset. When `code` or `state` is repeated, the last one counts.
// Keys are compared as they came, and only values are decoded.
CallbackParams parse_callback_target(std::string_view target) {
    CallbackParams p;
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return p;
    p.query = std::string(target.substr(mark + 1));
    // A view into p.query, which therefore must not change while the loop runs.
    std::string_view rest = p.query;
    while (true) {
        const auto amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            std::string_view key = piece.substr(0, eq);
            // A key with no "=" counts as present with an empty value.
            std::string value = eq == std::string_view::npos ? std::string() : form_url_decode(piece.substr(eq + 1));
            if (key == "code") p.code = value;
            else if (key == "state") p.state = value;
            else if (key == "error") {
                // The code stands in as the message only until a description comes.
                // "error=denied&error_description=No" gives the message "No" in either order,
                // because error_description overwrites and this line does not.
                if (!p.message) p.message = value;
                p.error = std::move(value);
            } else if (key == "error_description") p.message = std::move(value);
            else if (is_kind_error(key) && !p.message) p.message = std::move(value);
        }
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return p;
}

// The second word of the text: "GET /callback?code=x HTTP/1.1" gives "/callback?code=x". The
// method is not looked at, and text with fewer than two words gives nothing.
std::optional<std::string> request_target(std::string_view text) {
    std::size_t i = 0;
    int word = 0;
    while (i < text.size()) {
        while (i < text.size()) {
            std::size_t w = white_space_at(text, i);
            if (w == 0) break;
            i += w;
        }
        if (i >= text.size()) break;
        std::size_t start = i;
        while (i < text.size() && white_space_at(text, i) == 0) ++i;
        if (++word == 2) return std::string(text.substr(start, i - start));
    }
    return std::nullopt;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a guess was right; only a difference in length returns early. Two empty values are equal.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Held through a unique_ptr so that its address survives a move of the listener: the thread, the
// server and the wakers all refer to it. `io` comes first because the acceptor is built on it and
// must be destroyed before it.
struct CallbackListener::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    // What the server found, guarded by `lock`; `changed` wakes the wait.
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Result<CallbackParams>> served;
    std::optional<std::thread> thread;

    ~Impl() { stop(); }
    // Once this returns, the thread no longer touches Impl. Call it without holding `lock`: the
    // server's callback takes that lock, and the join would wait for it forever. A second call
    // does nothing.
    void stop() {
        io.stop();
        if (thread && thread->joinable()) thread->join();
        thread.reset();
    }
};

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&&) noexcept = default;
CallbackListener::~CallbackListener() = default;
std::uint16_t CallbackListener::port() const { return impl_->port; }

// Returns at once and leaves the serving to the new thread. A call while a thread is already there
// changes nothing. `pages` must stay valid until the thread has stopped.
Status CallbackListener::serve(const DoorPages& pages) {
    Impl& impl = *impl_;
    if (impl.thread) return {};
    auto server = std::make_shared<Server>(impl.acceptor, pages, [&impl](Result<CallbackParams> outcome) {
        std::lock_guard lk(impl.lock);
        impl.served = std::move(outcome);
        impl.changed.notify_all();
    });
    // Started before the thread, since io.run() returns at once when it has no work.
    server->accept();
    auto thread = try_spawn_named("signin-callback", [&impl] { impl.io.run(); });
    if (!thread) return fail("loopback listener failed: " + thread.error());
    impl.thread = std::move(*thread);
    return {};
}

// Empty text means the usual ports. One bad word refuses the whole list: "80,,81" and "80," hold
// an empty word, "80, 81" has a space that from_chars does not skip, and 70000 is above 65535.
Result<std::vector<std::uint16_t>> callback_ports_from_text(std::string_view text) {
    std::vector<std::uint16_t> ports;
    if (text.empty()) return std::vector<std::uint16_t>(kCallbackPorts.begin(), kCallbackPorts.end());
    // Made before the loop, which cuts `text` down as it goes, so that the message quotes all of
    // it.
    const std::string refused = "MIVO_CALLBACK_PORTS is " + said_value(text) +
                                ", which is not a list of port numbers (0 to 65535, split by commas)";
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view word = text.substr(0, comma);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
        if (word.empty() || ec != std::errc() || end != word.data() + word.size() || value > 65535)
            return fail(refused);
        ports.push_back(static_cast<std::uint16_t>(value));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return ports;
}

// Never fails: a null value gives the usual ports silently, while an empty or unreadable one gives
// them with a note saying so.
CallbackPortsChoice callback_ports_choice(const char* value) {
    CallbackPortsChoice c{std::vector<std::uint16_t>(kCallbackPorts.begin(), kCallbackPorts.end()), std::nullopt};
    if (!value) return c;
    const std::string usual = "the usual ports (" + std::to_string(kCallbackPorts.front()) + " to " +
                              std::to_string(kCallbackPorts.back()) + ")";
    if (!*value) {
        c.note = "MIVO_CALLBACK_PORTS is set but empty; waiting on " + usual;
        return c;
    }
    auto ports = callback_ports_from_text(value);
    if (!ports) {
        c.note = ports.error() + "; waiting on " + usual + " instead";
        return c;
    }
    c.ports = std::move(*ports);
    return c;
}

std::string ports_busy_text(std::span<const std::uint16_t> ports) {
    std::string text = "Mivo could not open a port to finish (tried ";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(ports[i]);
    }
    text += "). Another copy of Mivo may already be waiting.";
    return text;
}

// Tries the ports in the order given, with a fresh Impl for each, and fails when none can be
// opened or the list is empty.
Result<CallbackListener> open_loopback_listener(std::span<const std::uint16_t> ports) {
    for (std::uint16_t port : ports) {
        auto impl = std::make_unique<CallbackListener::Impl>();
        boost::system::error_code ec;
        // Each step runs only while `ec` is clear, so the first failure skips the rest and moves
        // on to the next port.
        impl->acceptor.open(tcp::v4(), ec);
        if (!ec) close_on_exec(impl->acceptor.native_handle());
        if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        // Bound to the loopback address, so other machines cannot reach it.
        if (!ec) impl->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        if (!ec) impl->acceptor.listen(kBacklog, ec);
        if (ec) continue;  // taken: the next port
        // For port 0 the system picks a free port, so the number is read back from the socket and
        // not taken from the list.
        const tcp::endpoint bound = impl->acceptor.local_endpoint(ec);
        if (ec) continue;
        impl->port = bound.port();
        return CallbackListener(std::move(impl));
    }
    return fail(ports_busy_text(ports));
}

// The first failure is kept and later ones are ignored. The waker runs with lock_ held, so once
// set_waker(nullptr) has returned, no earlier waker is still running.
void OpenerFailure::set(std::string text) {
    std::lock_guard lk(lock_);
    if (happened_) return;
    text_ = std::move(text);
    happened_ = true;
    if (waker_) waker_();
}

std::string OpenerFailure::text() const {
    std::lock_guard lk(lock_);
    return text_;
}

void OpenerFailure::set_waker(std::function<void()> waker) {
    std::lock_guard lk(lock_);
    waker_ = std::move(waker);
}

// Takes over the listener and blocks until there is an outcome. The pages, clock, cell and
// subscription must be set; the opener may be null.
Result<CallbackParams> await_sign_in_callback(WaitRequest request) {
    CallbackListener listener = std::move(request.listener);
    CallbackListener::Impl& impl = listener.impl();
    if (auto serving = listener.serve(*request.pages); !serving) return fail(serving.error());
    Clock& clock = *request.clock;
    const Nanos deadline = Clock::deadline_after(clock.awake(), request.limit);

    // The wakers take the wait's lock inside their own; so they are set and removed outside it.
    auto wake = [&impl] {
        // Taking the lock keeps the notice from falling between the waiter's check of its
        // condition and its going to sleep, where it would be lost.
        std::lock_guard lk(impl.lock);
        impl.changed.notify_all();
    };
    request.start.subscription->set_waker(wake);
    if (request.opener) request.opener->set_waker(wake);

    // Stands if the wait ends with none of the other causes, which means the deadline passed.
    Result<CallbackParams> outcome = fail(request.timeout_text);
    bool opener_failed = false;
    {
        std::unique_lock lk(impl.lock);
        const std::uint64_t mine = request.start.generation;
        auto opener_ended = [&] { return request.opener && request.opener->happened(); };
        // The condition also covers whatever happened before the wakers were set. It runs under
        // impl.lock, so it asks the opener only whether it failed, not for its text.
        clock.wait_until(lk, impl.changed, deadline, [&] {
            return impl.served.has_value() || !request.cell->is_current(mine) || opener_ended();
        });
        // A callback that arrived counts even if a newer flow started or the opener failed
        // meanwhile; being superseded in turn goes before an opener's failure.
        if (impl.served) outcome = std::move(*impl.served);
        else if (!request.cell->is_current(mine)) outcome = fail(std::string(kSuperseded));
        else opener_failed = opener_ended();
    }
    // Both wakers refer to `impl`, which goes away with the listener at the end of this function,
    // so they are removed first.
    request.start.subscription->set_waker(nullptr);
    if (request.opener) request.opener->set_waker(nullptr);
    // Read after impl.lock is released: text() takes the opener's lock, and set() holds that one
    // while its waker waits for impl.lock, so asking for it inside the wait could deadlock.
    if (opener_failed) outcome = fail(request.opener->text());
    impl.stop();
    return outcome;
}

}  // namespace mivo::service
