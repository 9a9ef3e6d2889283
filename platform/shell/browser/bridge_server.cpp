#include "platform/shell/browser/bridge_server.hpp"


#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime/child_descriptors.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::shell::bridge_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Both conversions only view the same bytes, so the result is valid no longer than its source.
std::string_view sv(beast::string_view v) { return {v.data(), v.size()}; }
beast::string_view bsv(std::string_view v) { return {v.data(), v.size()}; }

// Whether a worker thread may still hand work to the io_context (it is alive and running).
struct Outlet {
    // Held across both the check of open and the posting, so that stop cannot close the outlet
    // between the two. Server and sessions share the object, so the flag stays readable for as
    // long as a session is kept.
    std::mutex lock;
    bool open = true;
};

websocket::close_code close_code_of(CloseCode code) {
    return code == CloseCode::policy_error ? websocket::close_code::policy_error : websocket::close_code::going_away;
}

// A failed accept (no descriptor free, the caller gone meanwhile) is tried again after this.
constexpr std::chrono::milliseconds kAcceptPause{50};

// A connection that has not given the token: the server may close it to make room for a newer one.
class Unproven {
public:
    virtual ~Unproven() = default;
    // Closes the connection, on its own handlers.
    virtual void drop() = 0;
};

// The unproven connections, oldest first.
class Crowd {
public:
    void add(const std::shared_ptr<Unproven>& connection) {
        std::lock_guard lk(lock_);
        // Connections that ended by themselves leave expired entries behind; they are swept here
        // so that they do not pile up.
        std::erase_if(list_, [](const std::weak_ptr<Unproven>& w) { return w.expired(); });
        list_.push_back(connection);
    }
    void remove(const Unproven* connection) {
        std::lock_guard lk(lock_);
        std::erase_if(list_, [connection](const std::weak_ptr<Unproven>& w) {
            auto c = w.lock();
            return !c || c.get() == connection;
        });
    }
    // Closes the oldest until fewer than `limit` are left, so that one more fits.
    void make_room(std::size_t limit) {
        // The connections are collected under the lock and dropped after it is released. With a
        // limit of 3 and three live entries, the oldest is taken out and two stay, leaving room
        // for the new one.
        std::vector<std::shared_ptr<Unproven>> leaving;
        {
            std::lock_guard lk(lock_);
            std::erase_if(list_, [](const std::weak_ptr<Unproven>& w) { return w.expired(); });
            while (!list_.empty() && list_.size() >= limit) {
                if (auto c = list_.front().lock()) leaving.push_back(std::move(c));
                list_.pop_front();
            }
        }
        for (auto& c : leaving) c->drop();
    }
    void drop_oldest() {
        std::shared_ptr<Unproven> oldest;
        {
            std::lock_guard lk(lock_);
            // Expired entries free no descriptor, so they are passed over until a live connection
            // is found.
            while (!list_.empty() && !oldest) {
                oldest = list_.front().lock();
                list_.pop_front();
            }
        }
        if (oldest) oldest->drop();
    }

private:
    std::mutex lock_;
    std::deque<std::weak_ptr<Unproven>> list_;
};

}  // namespace

struct Server::Impl {
    Options options;
    // The hint 1 tells Asio that one thread at a time runs the loop. The context is declared
    // before the acceptor and the timer because both are built on it and must be destroyed before
    // it.
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer pause{ioc};
    Crowd crowd;
    std::thread thread;
    std::shared_ptr<Outlet> outlet = std::make_shared<Outlet>();

    void accept();
};

namespace {

class WsSession final : public Socket, public Unproven, public std::enable_shared_from_this<WsSession> {
public:
    // The timer takes the executor of ws_, so its handler runs on the same strand as the reads and
    // writes and the flags need no lock. ws_ must stay declared before timer_.
    WsSession(tcp::socket socket, std::shared_ptr<Peer> peer, Server::Impl& server)
        : ws_(std::move(socket)), timer_(ws_.get_executor()), peer_(std::move(peer)), server_(server),
          outlet_(server.outlet) {}

    void accept(http::request<http::string_body> req) {
        // shared_from_this works only once a shared_ptr owns the session, so this cannot move into
        // the constructor.
        server_.crowd.add(shared_from_this());
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.handshake_timeout = server_.options.first_message_wait;
        ws_.set_option(timeouts);
        ws_.read_message_max(server_.options.max_message_bytes);
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    void drop() override {
        // The caller may be on another strand, so the closing is posted. The session may have been
        // accepted by the time it runs, hence the check there.
        net::post(ws_.get_executor(), [self = shared_from_this()] {
            if (self->accepted_) return;
            self->timer_.cancel();
            beast::get_lowest_layer(self->ws_).close();
        });
    }

    void send(std::string text) override {
        std::lock_guard lk(outlet_->lock);
        if (!outlet_->open) return;
        // When the caller is already on this strand, dispatch runs queue at once with the outlet
        // lock still held; queue must therefore not take that lock, which is not recursive.
        net::dispatch(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
            self->queue(std::move(text));
        });
    }
    void post(std::function<void()> task) override {
        std::lock_guard lk(outlet_->lock);
        if (!outlet_->open) return;
        // post never runs the task inside this call, so the task itself may use send, post or
        // close without meeting the held lock.
        net::post(ws_.get_executor(), [self = shared_from_this(), task = std::move(task)] { task(); });
    }
    void close(CloseCode code) override {
        std::lock_guard lk(outlet_->lock);
        if (!outlet_->open) return;
        net::post(ws_.get_executor(), [self = shared_from_this(), code] { self->shut(code); });
    }

    // Must run on the session's strand. Text queued before the session is accepted, or after
    // closing began, is dropped silently.
    void queue(std::string text) override {
        if (closing_ || !accepted_) return;
        outbox_.push_back(std::move(text));
        // A WebSocket stream allows one write at a time. Size 1 means that nothing was in flight;
        // with more, the running write goes on to the next text when it completes.
        if (outbox_.size() == 1) write();
    }

    // The flag lets the close start only once, whether the timer or the peer asks first; it also
    // stops further queueing and reading.
    void shut(CloseCode code) override {
        if (closing_) return;
        closing_ = true;
        timer_.cancel();
        ws_.async_close(close_code_of(code), [self = shared_from_this()](beast::error_code) {});
    }

    // Must run on the strand. From here on queue lets text through, and neither the first-message
    // timer nor the crowd closes the connection.
    void accepted() override {
        accepted_ = true;
        timer_.cancel();
        server_.crowd.remove(this);
    }

private:
    void on_accept(beast::error_code ec) {
        if (ec) return;
        timer_.expires_after(server_.options.first_message_wait);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // The handler may already be waiting to run when accepted() cancels the timer, and
            // then sees no error; the flag settles that case.
            if (!ec && !self->accepted_) self->shut(CloseCode::policy_error);
        });
        // The peer is told before the first read starts, so opened comes ahead of any message.
        peer_->opened(shared_from_this());
        read();
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec) {
            timer_.cancel();
            return;  // closed, timed out or oversize: the session ends
        }
        // A flat buffer holds the whole message in one piece: read in place, dropped after.
        const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        // The view points into buffer_ and ends with the consume below; a peer must copy whatever
        // it keeps.
        peer_->message(*this, data, ws_.got_text());
        buffer_.consume(buffer_.size());
        if (!closing_) read();
    }

    void write() {
        ws_.text(true);
        // The text stays at the front of outbox_ until the write completes, because the buffer
        // only refers to it. Adding to the back of a deque does not move it.
        ws_.async_write(net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->outbox_.clear();
                return;
            }
            self->outbox_.pop_front();
            if (!self->outbox_.empty()) self->write();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::shared_ptr<Peer> peer_;
    Server::Impl& server_;
    std::shared_ptr<Outlet> outlet_;
    bool accepted_ = false;
    bool closing_ = false;
    std::deque<std::string> outbox_;
};

// Handles the requests of one connection in turn: read, on_read, reply, then read again while the
// connection is kept alive. Each pending handler holds a shared pointer to the session, which ends
// when no handler is left.
class HttpSession : public Unproven, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, Server::Impl& server) : stream_(std::move(socket)), server_(server) {}

    void run() {
        server_.crowd.add(shared_from_this());
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
    }

    void drop() override {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            if (!self->upgraded_) self->stream_.close();
        });
    }

private:
    void read() {
        // A parser serves a single message, so each request gets a new one. buffer_ is kept, since
        // it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        parser_->body_limit(64 * 1024);
        // A request's head is due this soon after the connection or the answer before it.
        stream_.expires_after(server_.options.request_wait);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            return;
        }
        http::request<http::string_body> req = parser_->release();
        // The text fields of the view borrow from req, so they are valid only while decide runs
        // and must not be kept.
        Request view;
        view.method = sv(req.method_string());
        view.target = sv(req.target());
        view.host = sv(req[http::field::host]);
        // Set only when the header is present, so decide can tell a missing origin from an empty
        // one.
        if (auto it = req.find(http::field::origin); it != req.end()) view.origin = sv(it->value());
        view.accept_encoding = sv(req[http::field::accept_encoding]);
        view.upgrade = websocket::is_upgrade(req);
        Decision decision = server_.options.decide(view);
        // A reply wins over a peer when the decision holds both, and a peer counts only for an
        // upgrade request.
        if (!decision.reply && decision.peer && view.upgrade) {
            // The WebSocket stream keeps timeouts of its own, so the deadline of the TCP stream is
            // switched off first.
            stream_.expires_never();
            upgraded_ = true;
            // This entry is given up and WsSession::accept adds a new one at the end, so the
            // session counts as the newest unproven connection.
            server_.crowd.remove(this);
            std::make_shared<WsSession>(stream_.release_socket(), std::move(decision.peer), server_)
                ->accept(std::move(req));
            return;
        }
        if (!decision.reply) decision.reply = Reply{403, "text/plain; charset=utf-8", "refused", false, true};
        reply(req, std::move(*decision.reply));
    }

    void reply(const http::request<http::string_body>& req, Reply answer) {
        // Shared with the write handler, because async_write only refers to the response and needs
        // it until the write is done.
        auto res = std::make_shared<http::response<http::string_body>>(http::status(answer.status), req.version());
        res->set(http::field::content_type, bsv(answer.mime));
        res->set(http::field::cache_control, "no-store");
        res->set(http::field::vary, "Accept-Encoding");
        res->set("X-Content-Type-Options", "nosniff");
        if (answer.brotli) res->set(http::field::content_encoding, "br");
        res->keep_alive(!answer.close && req.keep_alive());
        res->body() = std::move(answer.body);
        res->prepare_payload();
        // A HEAD answer states the length a GET would have: a body of 1200 bytes gives
        // Content-Length 1200 and nothing after the head.
        if (req.method() == http::verb::head) {
            auto length = res->body().size();
            res->body().clear();
            res->content_length(length);
        }
        // A page asked for is sent at the pace its reader takes, within limits of its own.
        stream_.expires_after(std::chrono::seconds(30));
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec || !res->keep_alive()) {
                beast::error_code ignored;
                // Only the sending side is shut, so the peer can still read what was sent; the
                // socket closes when the session is destroyed.
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->read();
        });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Server::Impl& server_;
    bool upgraded_ = false;  // the socket went to a WebSocket session
};

}  // namespace

// Keeps one accept pending and starts the next after each connection, or after the pause when one
// failed. The strand made here keeps the handlers of one connection from overlapping.
void Server::Impl::accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // No descriptor free, or the caller left before it was taken: a descriptor is made free
            // and the accept tried again shortly, never at once in a loop.
            crowd.drop_oldest();
            pause.expires_after(kAcceptPause);
            pause.async_wait([this](beast::error_code waited) {
                if (!waited && acceptor.is_open()) accept();
            });
            return;
        }
        close_on_exec(socket.native_handle());
        // Answers are small and each waits for its call: sent at once, not held back for more.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Room is made before run() adds the new connection, so that it is not itself the one
        // dropped.
        crowd.make_room(options.max_unproven);
        std::make_shared<HttpSession>(std::move(socket), *this)->run();
        accept();
    });
}

Server::Server(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

Server::~Server() {
    stop();
    // stop only posts the closing of the listener, and the loop may end before that runs; here it
    // is closed directly.
    close_listener();
}

// Each step runs only if those before it succeeded, and the first error is reported. With port 0
// the system picks a free port, so the answer is read back from the socket.
Result<std::uint16_t> Server::listen(std::uint16_t port) {
    auto& m = *impl_;
    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
    m.acceptor.open(endpoint.protocol(), ec);
    // A child of this program (the speech scan, a browser) must never hold the port after it ends.
    if (!ec) close_on_exec(m.acceptor.native_handle());
    if (!ec) m.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) m.acceptor.bind(endpoint, ec);
    if (!ec) m.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("could not listen on 127.0.0.1 port " + std::to_string(port) + ": " + ec.message());
    return m.acceptor.local_endpoint().port();
}

void Server::start(const char* thread_name) {
    auto& m = *impl_;
    // The accept is queued before the thread starts, because run() returns at once when the
    // context has no work.
    m.accept();
    m.thread = spawn_named(thread_name, [&m] { m.ioc.run(); });
}

// The outlet closes first, so sessions take no more work from other threads, and a second call
// returns early. It must not be called on the server's own thread, which cannot join itself.
void Server::stop() {
    auto& m = *impl_;
    {
        std::lock_guard lk(m.outlet->lock);
        if (!m.outlet->open) return;
        m.outlet->open = false;
    }
    net::post(m.ioc, [&m] {
        beast::error_code ignored;
        m.acceptor.close(ignored);
    });
    m.ioc.stop();
    if (m.thread.joinable()) m.thread.join();
}

void Server::close_listener() {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
}

// Ends the server's thread but keeps the outlet open, along with the connections and the handlers
// still queued. restart clears the stopped state, so that run() can carry on with them on the
// caller's thread.
void Server::take_over() {
    auto& m = *impl_;
    m.ioc.stop();
    if (m.thread.joinable()) m.thread.join();
    m.ioc.restart();
}

void Server::run() {
    // The guard keeps the loop waiting even when nothing is pending, until interrupt or stop ends
    // it. After that the context stays stopped, and run returns at once until take_over restarts
    // it.
    auto work = net::make_work_guard(impl_->ioc);
    impl_->ioc.run();
}

void Server::interrupt() { impl_->ioc.stop(); }

// Goes to the context itself, not to a connection's strand, and does not look at the outlet.
void Server::post(std::function<void()> task) { net::post(impl_->ioc, std::move(task)); }

}  // namespace mivo::shell::bridge_server
