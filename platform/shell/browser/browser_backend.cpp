#include "platform/shell/browser/browser_backend.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "platform/shell/browser/bridge_message.hpp"
#include "platform/shell/browser/brotli.hpp"
#include "platform/shell/browser/http_text.hpp"
#include "platform/shell/memory_windows.hpp"
#include "platform/shell/relaunch.hpp"
#include "platform/shell/runtime_folder.hpp"
#include "core/runtime/diag.hpp"

namespace mivo::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

Result<std::uint16_t> browser_port_from_env() {
    const char* v = std::getenv("MIVO_BROWSER_PORT");
    if (!v || !*v) return std::uint16_t(0);
    std::string_view s(v);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value > 65535)
        return fail("MIVO_BROWSER_PORT is not a port number (0 to 65535)");
    return std::uint16_t(value);
}

namespace {

class WsSession;

std::string_view sv(beast::string_view v) { return {v.data(), v.size()}; }
beast::string_view bsv(std::string_view v) { return {v.data(), v.size()}; }

// Whether a worker thread may still hand work to the io_context (it is alive and running).
struct Outlet {
    std::mutex lock;
    bool open = true;
};

std::string random_token_hex() {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    OPENSSL_cleanse(raw, sizeof raw);
    return out;
}

}  // namespace

struct BrowserBackend::Impl {
    BrowserOptions options;
    MemoryWindows windows;
    BackendHost* host = nullptr;
    std::vector<std::string> plugin_scripts;
    std::string token;
    std::string host_header;  // "127.0.0.1:<port>"
    std::string origin;       // "http://127.0.0.1:<port>"
    std::uint16_t port = 0;
    std::optional<std::filesystem::path> shell_file;

    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    std::shared_ptr<Outlet> outlet = std::make_shared<Outlet>();
    bool started = false;
    bool stopped = false;

    std::mutex sessions_lock;
    std::vector<std::weak_ptr<WsSession>> sessions;

    // The shell's loop, once run_loop has taken the io_context over.
    std::mutex loop_lock;
    const std::function<void()>* drain = nullptr;  // set while run_loop runs
    bool drain_posted = false;
    bool loop_stop = false;
    std::atomic<std::thread::id> loop_thread{};
    // On the loop's thread only: while a bridge message is handled, a wake is kept for the end of
    // that handler, which drains the tasks at once instead of posting a turn of the loop for them.
    bool wake_deferred_ok = false;
    bool wake_deferred = false;

    // After a bridge message was handled on the loop's thread: runs the tasks it woke.
    void drain_deferred() {
        wake_deferred_ok = false;
        if (!wake_deferred) return;
        wake_deferred = false;
        const std::function<void()>* d;
        {
            std::lock_guard lk(loop_lock);
            d = drain;
        }
        if (d) (*d)();
    }

    bool token_matches(std::string_view given) const {
        if (token.empty() || given.size() != token.size()) return false;
        return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
    }
    bool host_ok(std::string_view value) const { return value == host_header; }
    bool origin_ok(const http::request<http::string_body>& req) const {
        auto it = req.find(http::field::origin);
        return it == req.end() || sv(it->value()) == origin;
    }
    std::vector<std::string> scripts_for(std::string_view label) const {
        std::vector<std::string> out{std::string(http_text::windows_surface_script())};
        out.insert(out.end(), plugin_scripts.begin(), plugin_scripts.end());
        if (auto c = windows.config(label)) out.insert(out.end(), c->init_scripts.begin(), c->init_scripts.end());
        return out;
    }
    void add_session(const std::shared_ptr<WsSession>& s);
    std::vector<std::shared_ptr<WsSession>> sessions_of(std::span<const std::string> labels);
    void accept();
};

namespace {

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(tcp::socket socket, std::string label, BrowserBackend::Impl& impl)
        : ws_(std::move(socket)), timer_(ws_.get_executor()), label_(std::move(label)), impl_(impl),
          outlet_(impl.outlet) {}

    const std::string& label() const { return label_; }

    void accept(http::request<http::string_body> req) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(impl_.options.max_message_bytes);
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    // From any thread; at once when called from within this session's own handlers.
    void send(std::string text) {
        std::lock_guard lk(outlet_->lock);
        if (!outlet_->open) return;
        net::dispatch(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
            self->queue(std::move(text));
        });
    }
    void send_event(std::string event, std::shared_ptr<const std::string> text) {
        std::lock_guard lk(outlet_->lock);
        if (!outlet_->open) return;
        net::post(ws_.get_executor(), [self = shared_from_this(), event = std::move(event), text] {
            if (self->listening_.count(event)) self->queue(*text);
        });
    }
    void close() {
        std::lock_guard lk(outlet_->lock);
        if (!outlet_->open) return;
        net::post(ws_.get_executor(), [self = shared_from_this()] { self->shut(websocket::close_code::going_away); });
    }

private:
    void on_accept(beast::error_code ec) {
        if (ec) return;
        timer_.expires_after(impl_.options.token_wait);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && !self->authed_) self->shut(websocket::close_code::policy_error);
        });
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
        const std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (!authed_) {
            auto token = ws_.got_text() ? bridge::parse_token(text) : std::nullopt;
            if (!token || !impl_.token_matches(*token) || !impl_.windows.has(label_)) {
                diag("a bridge connection for window " + label_ + " was refused: no valid token");
                shut(websocket::close_code::policy_error);
                return;
            }
            authed_ = true;
            timer_.cancel();
            impl_.add_session(shared_from_this());
        } else if (!ws_.got_text()) {
            diag("a binary bridge message from window " + label_ + " was refused");
        } else {
            impl_.wake_deferred_ok = impl_.loop_thread.load() == std::this_thread::get_id();
            handle(text);
            impl_.drain_deferred();
        }
        buffer_.consume(buffer_.size());
        if (!closing_) read();
    }

    void handle(std::string_view text) {
        auto parsed = bridge::parse(text);
        if (auto* refusal = std::get_if<bridge::Refusal>(&parsed)) {
            diag("a bridge message from window " + label_ + " was refused: " + refusal->reason);
            if (refusal->id) queue(bridge::encode_answer(*refusal->id, Answer::fail(refusal->reason)));
            return;
        }
        auto& message = std::get<bridge::Message>(parsed);
        BackendHost* host = impl_.host;
        if (auto* call = std::get_if<bridge::Call>(&message)) {
            std::weak_ptr<WsSession> weak = shared_from_this();
            std::uint64_t id = call->id;
            CommandCall c;
            c.window = label_;
            c.command = call->cmd;
            c.args = std::move(call->args);
            c.id = id;
            c.responder = Responder(call->cmd, [weak, id](Answer a) {
                if (auto self = weak.lock()) self->send(bridge::encode_answer(id, a));
            });
            host->page_call(std::move(c));
        } else if (auto* emit = std::get_if<bridge::Emit>(&message)) {
            host->page_emit(label_, std::move(emit->event), std::move(emit->payload), std::move(emit->to));
        } else if (auto* listen = std::get_if<bridge::Listen>(&message)) {
            auto st = host->check_access(label_, listen->on ? "plugin:event|listen" : "plugin:event|unlisten");
            if (!st) {
                diag("a listen from window " + label_ + " was refused: " + st.error());
                return;
            }
            if (listen->on) listening_.insert(listen->event);
            else listening_.erase(listen->event);
        }
    }

    void queue(std::string text) {
        if (closing_ || !authed_) return;
        outbox_.push_back(std::move(text));
        if (outbox_.size() == 1) write();
    }

    void write() {
        ws_.text(true);
        ws_.async_write(net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->outbox_.clear();
                return;
            }
            self->outbox_.pop_front();
            if (!self->outbox_.empty()) self->write();
        });
    }

    void shut(websocket::close_code code) {
        if (closing_) return;
        closing_ = true;
        timer_.cancel();
        ws_.async_close(code, [self = shared_from_this()](beast::error_code) {});
    }

    websocket::stream<beast::tcp_stream> ws_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::string label_;
    BrowserBackend::Impl& impl_;
    std::shared_ptr<Outlet> outlet_;
    bool authed_ = false;
    bool closing_ = false;
    std::deque<std::string> outbox_;
    std::set<std::string, std::less<>> listening_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, BrowserBackend::Impl& impl) : stream_(std::move(socket)), impl_(impl) {}

    void run() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
    }

private:
    void read() {
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        parser_->body_limit(64 * 1024);
        stream_.expires_after(std::chrono::seconds(30));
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
        if (!impl_.host_ok(sv(req[http::field::host])) || !impl_.origin_ok(req)) {
            reply(req, http::status::forbidden, "text/plain; charset=utf-8", "refused", false, true);
            return;
        }
        if (websocket::is_upgrade(req)) {
            std::string_view target = sv(req.target());
            auto label = http_text::query_value(target, "window");
            if (http_text::path_of(target) != "/bridge" || !label || !impl_.windows.has(*label)) {
                reply(req, http::status::forbidden, "text/plain; charset=utf-8", "refused", false, true);
                return;
            }
            stream_.expires_never();
            std::make_shared<WsSession>(stream_.release_socket(), *label, impl_)->accept(std::move(req));
            return;
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "method not allowed", false, false);
            return;
        }
        serve(req);
    }

    void serve(const http::request<http::string_body>& req) {
        std::string_view target = sv(req.target());
        std::string path(http_text::path_of(target));
        if (path == "/") path = "/index.html";
        std::optional<Asset> asset = impl_.options.assets ? impl_.options.assets(path) : std::nullopt;
        if (!asset) {
            reply(req, http::status::not_found, "text/plain; charset=utf-8", "not found", false, false);
            return;
        }
        std::string mime = asset->mime.empty() ? "application/octet-stream" : asset->mime;
        bool html = mime.starts_with("text/html");
        bool send_br = asset->brotli && !html && http_text::accepts_brotli(sv(req[http::field::accept_encoding]));
        std::string body;
        if (send_br || !asset->brotli) {
            body.assign(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
        } else {
            auto decoded = brotli_decompress(asset->bytes);
            if (!decoded) {
                reply(req, http::status::not_found, "text/plain; charset=utf-8", "not found", false, false);
                return;
            }
            body = std::move(*decoded);
        }
        if (html) {
            auto label = http_text::query_value(target, "window");
            body = http_text::with_init_scripts(body, impl_.scripts_for(label.value_or("")));
        }
        reply(req, http::status::ok, mime, std::move(body), send_br, false);
    }

    void reply(const http::request<http::string_body>& req, http::status status, std::string_view mime,
               std::string body, bool brotli, bool close) {
        auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
        res->set(http::field::content_type, bsv(mime));
        res->set(http::field::cache_control, "no-store");
        res->set(http::field::vary, "Accept-Encoding");
        res->set("X-Content-Type-Options", "nosniff");
        if (brotli) res->set(http::field::content_encoding, "br");
        res->keep_alive(!close && req.keep_alive());
        res->body() = std::move(body);
        res->prepare_payload();
        if (req.method() == http::verb::head) {
            auto length = res->body().size();
            res->body().clear();
            res->content_length(length);
        }
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec || !res->keep_alive()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->read();
        });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    BrowserBackend::Impl& impl_;
};

}  // namespace

void BrowserBackend::Impl::add_session(const std::shared_ptr<WsSession>& s) {
    std::lock_guard lk(sessions_lock);
    std::erase_if(sessions, [](const std::weak_ptr<WsSession>& w) { return w.expired(); });
    sessions.push_back(s);
}

std::vector<std::shared_ptr<WsSession>> BrowserBackend::Impl::sessions_of(std::span<const std::string> labels) {
    std::vector<std::shared_ptr<WsSession>> out;
    std::lock_guard lk(sessions_lock);
    for (auto& w : sessions) {
        auto s = w.lock();
        if (!s) continue;
        for (auto& l : labels) {
            if (s->label() == l) {
                out.push_back(s);
                break;
            }
        }
    }
    return out;
}

void BrowserBackend::Impl::accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            // Answers are small and each waits for its call: sent at once, not held back for more.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<HttpSession>(std::move(socket), *this)->run();
        }
        accept();
    });
}

BrowserBackend::BrowserBackend(BrowserOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

BrowserBackend::~BrowserBackend() { stop(); }

std::uint16_t BrowserBackend::port() const { return impl_->port; }

Status BrowserBackend::start(BackendHost& host, std::vector<std::string> plugin_scripts) {
    auto& m = *impl_;
    if (m.started) return fail("the browser shell has started already");
    m.host = &host;
    m.plugin_scripts = std::move(plugin_scripts);
    m.windows.attach(&host);
    m.token = random_token_hex();
    if (m.token.empty()) return fail("could not make a random token");

    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), m.options.port);
    m.acceptor.open(endpoint.protocol(), ec);
    if (!ec) m.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) m.acceptor.bind(endpoint, ec);
    if (!ec) m.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("could not listen on 127.0.0.1 port " + std::to_string(m.options.port) + ": " + ec.message());
    m.port = m.acceptor.local_endpoint().port();
    m.host_header = "127.0.0.1:" + std::to_string(m.port);
    m.origin = "http://" + m.host_header;

    Result<std::filesystem::path> folder = m.options.runtime_folder
                                               ? private_folder_in(m.options.runtime_folder->parent_path(),
                                                                   m.options.runtime_folder->filename().string())
                                               : runtime_folder(m.options.identifier);
    if (folder) {
        auto file = *folder / "browser-shell.json";
        std::string text = "{\"port\":" + std::to_string(m.port) + ",\"token\":\"" + m.token + "\"}";
        if (int err = write_file_atomically(file, text, 0600); err != 0)
            diag("could not write " + file.string() + ": " + std::strerror(err));
        else
            m.shell_file = file;
    } else {
        diag("browser-shell.json is not written: " + folder.error());
    }

    m.accept();
    m.thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "mivo-browser");
        impl_->ioc.run();
    });
    m.started = true;
    return {};
}

void BrowserBackend::stop() {
    auto& m = *impl_;
    if (!m.started || m.stopped) return;
    m.stopped = true;
    {
        std::lock_guard lk(m.outlet->lock);
        m.outlet->open = false;
    }
    net::post(m.ioc, [&m] {
        beast::error_code ignored;
        m.acceptor.close(ignored);
    });
    m.ioc.stop();
    if (m.thread.joinable()) m.thread.join();
    bool loop_running;
    {
        std::lock_guard lk(m.loop_lock);
        loop_running = m.drain != nullptr;
    }
    if (!loop_running) {
        beast::error_code ignored;
        m.acceptor.close(ignored);  // no thread runs the io_context any more
    }
    if (m.shell_file) ::unlink(m.shell_file->c_str());
}

void BrowserBackend::run_loop(const std::function<void()>& drain) {
    auto& m = *impl_;
    {
        std::lock_guard lk(m.loop_lock);
        if (m.loop_stop || !m.started || m.stopped) return;
    }
    // The bridge's own thread stops between two handlers; whatever it had not run yet stays queued
    // and runs here.
    m.ioc.stop();
    if (m.thread.joinable()) m.thread.join();
    m.ioc.restart();
    auto work = net::make_work_guard(m.ioc);
    {
        std::lock_guard lk(m.loop_lock);
        if (m.loop_stop) return;
        m.drain = &drain;
        m.drain_posted = false;
        m.loop_thread = std::this_thread::get_id();
    }
    wake_loop();  // tasks queued before the loop ran
    m.ioc.run();
    std::lock_guard lk(m.loop_lock);
    m.drain = nullptr;
}

void BrowserBackend::wake_loop() {
    auto& m = *impl_;
    if (std::this_thread::get_id() == m.loop_thread.load() && m.wake_deferred_ok) {
        m.wake_deferred = true;
        return;
    }
    std::lock_guard lk(m.loop_lock);
    if (!m.drain || m.drain_posted) return;  // before run_loop the tasks wait for it
    m.drain_posted = true;
    net::post(m.ioc, [&m] {
        const std::function<void()>* drain;
        {
            std::lock_guard lk(m.loop_lock);
            m.drain_posted = false;
            drain = m.drain;
        }
        if (drain) (*drain)();
    });
}

void BrowserBackend::stop_loop() {
    auto& m = *impl_;
    std::lock_guard lk(m.loop_lock);
    m.loop_stop = true;
    if (m.drain) m.ioc.stop();
}

Status BrowserBackend::build_window(const WindowConfig& config) {
    if (auto st = impl_->windows.add(config, 1.0); !st) return st;
    std::string page = config.page;
    while (!page.empty() && page.front() == '/') page.erase(page.begin());
    std::string line = "window " + config.label + ": http://127.0.0.1:" + std::to_string(impl_->port) + "/" + page +
                       "?window=" + http_text::percent_encode(config.label) + "#token=" + impl_->token;
    if (impl_->options.announce) impl_->options.announce(line);
    else diag(line);
    return {};
}

bool BrowserBackend::has_window(std::string_view label) const { return impl_->windows.has(label); }
std::vector<std::string> BrowserBackend::window_labels() const { return impl_->windows.labels(); }

Status BrowserBackend::destroy_window(std::string_view label) {
    if (auto st = impl_->windows.remove(label); !st) return st;
    std::string l(label);
    for (auto& s : impl_->sessions_of(std::span<const std::string>(&l, 1))) s->close();
    return {};
}

Status BrowserBackend::window_op(std::string_view label, WindowOp op) { return impl_->windows.op(label, op); }
Status BrowserBackend::set_position(std::string_view label, PhysicalPosition p) {
    return impl_->windows.set_position(label, p);
}
Status BrowserBackend::set_size(std::string_view label, PhysicalSize s) { return impl_->windows.set_size(label, s); }
Result<bool> BrowserBackend::window_query(std::string_view label, WindowQuery q) const {
    return impl_->windows.query(label, q);
}
Result<PhysicalPosition> BrowserBackend::position(std::string_view label) const { return impl_->windows.position(label); }
Result<PhysicalSize> BrowserBackend::size(std::string_view label) const { return impl_->windows.size(label); }
Result<double> BrowserBackend::scale_factor(std::string_view label) const { return impl_->windows.scale_factor(label); }
// A browser tab tells nothing of the pointer outside its page.
Result<PointerOverWindow> BrowserBackend::pointer_over(std::string_view label) const {
    if (!impl_->windows.has(label)) return fail("the window " + std::string(label) + " no longer exists");
    return fail("no pointer");
}

Status BrowserBackend::eval(std::string_view label, std::string_view) {
    if (!impl_->windows.has(label)) return fail("the window " + std::string(label) + " no longer exists");
    return fail("the browser shell cannot run scripts in a page");
}

void BrowserBackend::deliver_event(std::span<const std::string> labels, std::string_view event,
                                   std::string_view payload_json) {
    auto targets = impl_->sessions_of(labels);
    if (targets.empty()) return;
    auto text = std::make_shared<const std::string>(bridge::encode_event(event, payload_json));
    for (auto& s : targets) s->send_event(std::string(event), text);
}

Status BrowserBackend::relaunch(const std::vector<std::string>& args) { return exec_self(args); }

}  // namespace mivo::shell
