/*
 * Serves the program's windows as pages on a loopback port and carries their commands and events
 * over WebSockets. The server hands each request to Impl::decide, which refuses it, has serve
 * answer it from the assets, or makes a BridgePeer for the window named in the query. A peer whose
 * first message holds the token joins the session list, where deliver_event and destroy_window
 * find it by label. start must succeed before run_loop, which moves the serving onto the caller's
 * thread, so that the shell's tasks run between the server's handlers. The session list and the
 * loop's state have a mutex each.
 */
#include "platform/shell/browser/browser_backend.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "platform/shell/bridge/bridge_message.hpp"
#include "platform/shell/browser/bridge_server.hpp"
#include "platform/shell/bridge/brotli.hpp"
#include "platform/shell/browser/http_text.hpp"
#include "platform/shell/browser/kept_port.hpp"
#include "platform/shell/memory_windows.hpp"
#include "platform/shell/relaunch.hpp"
#include "platform/shell/runtime_folder.hpp"
#include "core/runtime/log.hpp"
#include "platform/shell/bridge/bridge_route.hpp"

namespace mivo::shell {

namespace {

// A small file's whole text; empty when it cannot be read.
std::string read_small_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Declared ahead because Impl keeps weak pointers to it, while its own methods need Impl complete.
class BridgePeer;

// Turns 32 random bytes into 64 hex digits, high half first: the byte 0xa7 becomes "a7". An empty
// result means that the random source failed, and start gives up on it.
std::string random_token_hex() {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    // The raw bytes are the token in another form, so they are wiped from the stack; a plain
    // memset just before the return could be optimised away.
    OPENSSL_cleanse(raw, sizeof raw);
    return out;
}

}  // namespace

// State shared by the backend, its peers and the server's handlers. What start fills in (host,
// token, port, the two header strings) is read by the handlers without a lock, so it must not
// change once the server's thread runs.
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
    std::string shell_text;  // what this copy wrote there

    std::unique_ptr<bridge_server::Server> server;
    bool started = false;
    bool stopped = false;

    std::mutex sessions_lock;
    // Weak, so the list keeps no peer alive. It holds peers that have given the token; expired
    // entries are skipped by sessions_of and dropped by the next add_session.
    std::vector<std::weak_ptr<BridgePeer>> sessions;

    // The shell's loop, once run_loop has taken the server over.
    std::mutex loop_lock;
    const std::function<void()>* drain = nullptr;  // set while run_loop runs
    // A drain is posted and has not begun yet; further wakes add no second one.
    bool drain_posted = false;
    // Set by stop_loop and not cleared again, so a stop that comes before run_loop makes that call
    // return without serving.
    bool loop_stop = false;
    // The default id belongs to no running thread, so the comparisons in message and wake_loop
    // fail until run_loop stores its own.
    std::atomic<std::thread::id> loop_thread{};
    // On the loop's thread only: while a bridge message is handled, a wake is kept for the end of
    // that handler, which drains the tasks at once instead of posting a turn of the loop for them.
    bool wake_deferred_ok = false;
    bool wake_deferred = false;

    // After a bridge message was handled on the loop's thread: runs the tasks it woke.
    void drain_deferred() {
        // Cleared before the tasks run, so that a wake from within a task is posted as a turn of
        // its own instead of being noted with nobody left to collect it.
        wake_deferred_ok = false;
        if (!wake_deferred) return;
        wake_deferred = false;
        const std::function<void()>* d;
        {
            // The lock covers only the copy of the pointer: a task may call wake_loop or
            // stop_loop, which take the same lock and would block for ever.
            std::lock_guard lk(loop_lock);
            d = drain;
        }
        if (d) (*d)();
    }

    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // tell how much of a guess was right. It needs equal lengths, hence the size check before it.
    // An empty token matches nothing.
    bool token_matches(std::string_view given) const {
        if (token.empty() || given.size() != token.size()) return false;
        return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
    }
    bool host_ok(std::string_view value) const { return value == host_header; }
    // A request without an Origin passes, since browsers leave it out of plain page loads; one
    // that is present must match exactly, scheme and port included.
    bool origin_ok(const std::optional<std::string_view>& value) const { return !value || *value == origin; }
    // The order here is the order in which the page runs them: the surface script, the plugins'
    // scripts, then the window's own. A label without a configuration leaves out only the last
    // group.
    std::vector<std::string> scripts_for(std::string_view label) const {
        std::vector<std::string> out{std::string(http_text::windows_surface_script())};
        out.insert(out.end(), plugin_scripts.begin(), plugin_scripts.end());
        if (auto c = windows.config(label)) out.insert(out.end(), c->init_scripts.begin(), c->init_scripts.end());
        return out;
    }
    void add_session(const std::shared_ptr<BridgePeer>& s);
    std::vector<std::shared_ptr<BridgePeer>> sessions_of(std::span<const std::string> labels);
    bridge_server::Decision decide(const bridge_server::Request& req);
    bridge_server::Reply serve(const bridge_server::Request& req);
};

namespace {

using bridge_server::CloseCode;
using bridge_server::Reply;

Reply plain_reply(unsigned status, std::string body, bool close) {
    return Reply{status, "text/plain; charset=utf-8", std::move(body), false, close};
}

// The shell's side of one bridge socket: the token, then the window's commands, emits and listens.
class BridgePeer final : public bridge_server::Peer, public std::enable_shared_from_this<BridgePeer> {
public:
    BridgePeer(std::string label, BrowserBackend::Impl& impl) : label_(std::move(label)), impl_(impl) {}

    const std::string& label() const { return label_; }

    // From any thread.
    void send(std::string text) {
        if (auto s = socket_.lock()) s->send(std::move(text));
    }
    // listening_ belongs to the socket's handlers, so whether this page listens is checked in a
    // posted task and not on the caller's thread. The task holds peer and socket alive until it
    // runs, and the text is shared so that one encoding serves several sockets.
    void send_event(std::string event, std::shared_ptr<const std::string> text) {
        auto s = socket_.lock();
        if (!s) return;
        s->post([self = shared_from_this(), s, event = std::move(event), text] {
            if (self->listening_.count(event)) s->queue(*text);
        });
    }
    void close() {
        if (auto s = socket_.lock()) s->close(CloseCode::going_away);
    }

    void opened(const std::shared_ptr<bridge_server::Socket>& socket) override { socket_ = socket; }

    // The first message decides: it must be text, parse as a token and match, and the window must
    // still exist, since it may have been destroyed after the upgrade. Anything else closes the
    // socket.
    void message(bridge_server::Socket& socket, std::string_view data, bool text) override {
        if (!authed_) {
            auto token = text ? bridge::parse_token(data) : std::nullopt;
            if (!token || !impl_.token_matches(*token) || !impl_.windows.has(label_)) {
                log_warning("bridge", "a connection for window " + label_ + " was refused: no valid token");
                socket.shut(CloseCode::policy_error);
                return;
            }
            authed_ = true;
            socket.accepted();
            // From here on other threads find the peer through sessions_of; until then events and
            // destroy_window pass it by.
            impl_.add_session(shared_from_this());
        } else if (!text) {
            // Once the token has been accepted, a binary message is dropped and logged, and the
            // socket stays open.
            log_warning("bridge", "a binary message from window " + label_ + " was refused");
        } else {
            // Wakes may be kept back only on the loop's thread. Before run_loop the server's own
            // thread comes through here, and there is no drain yet that could run the tasks.
            impl_.wake_deferred_ok = impl_.loop_thread.load() == std::this_thread::get_id();
            handle(socket, data);
            impl_.drain_deferred();
        }
    }

private:
    // There are two ways back to the page. The first callback writes to the socket's queue and
    // refers to socket by reference, so it must not be used after this call. An answer may come
    // later and from another thread; it goes through a weak pointer, so a pending command does not
    // keep the peer alive, and is dropped if the peer has gone.
    void handle(bridge_server::Socket& socket, std::string_view text) {
        std::weak_ptr<BridgePeer> weak = shared_from_this();
        bridge::route_page_message(
            {*impl_.host, label_, listening_, [&socket](std::string m) { socket.queue(std::move(m)); },
             [weak](std::uint64_t id) -> Responder::Sink {
                 return [weak, id](Answer a) {
                     if (auto self = weak.lock()) self->send(bridge::encode_answer(id, std::move(a)));
                 };
             }},
            text);
    }

    std::string label_;
    // A plain reference: the Impl must outlive each call into the peer.
    BrowserBackend::Impl& impl_;
    // Weak: the peer does not keep its socket alive, and send, send_event and close do nothing
    // once it is gone.
    std::weak_ptr<bridge_server::Socket> socket_;
    bool authed_ = false;                           // on the socket's handlers only
    std::set<std::string, std::less<>> listening_;  // on the socket's handlers only
};

}  // namespace

// Host is checked on page loads too: a site whose name is made to resolve to this machine still
// sends its own name there, and its request ends here with 403 and a closed connection.
bridge_server::Decision BrowserBackend::Impl::decide(const bridge_server::Request& req) {
    if (!host_ok(req.host) || !origin_ok(req.origin)) return {plain_reply(403, "refused", true), nullptr};
    if (req.upgrade) {
        auto label = http_text::query_value(req.target, "window");
        if (http_text::path_of(req.target) != "/bridge" || !label || !windows.has(*label))
            return {plain_reply(403, "refused", true), nullptr};
        // The label from the query stays with the peer for good and stands for its window in
        // handle and sessions_of. The token is still to come, as the first message.
        return {std::nullopt, std::make_shared<BridgePeer>(std::move(*label), *this)};
    }
    if (req.method != "GET" && req.method != "HEAD") return {plain_reply(405, "method not allowed", false), nullptr};
    return {serve(req), nullptr};
}

// An asset stored as Brotli goes out as it stands when the browser takes br, and is unpacked
// otherwise. A packed asset that cannot be unpacked is answered with 404, like a missing one.
Reply BrowserBackend::Impl::serve(const bridge_server::Request& req) {
    std::string path(http_text::path_of(req.target));
    if (path == "/") path = "/index.html";
    std::optional<Asset> asset = options.assets ? options.assets(path) : std::nullopt;
    if (!asset) return plain_reply(404, "not found", false);
    std::string mime = asset->mime.empty() ? "application/octet-stream" : asset->mime;
    bool html = mime.starts_with("text/html");
    // HTML is left out because the init scripts are inserted into its text, which must be unpacked
    // for that. With "gzip, br" a packed stylesheet keeps its bytes, while a packed page is
    // decoded first.
    bool send_br = asset->brotli && !html && http_text::accepts_brotli(req.accept_encoding);
    std::string body;
    if (send_br || !asset->brotli) {
        body.assign(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
    } else {
        auto decoded = brotli_decompress(asset->bytes);
        if (!decoded) return plain_reply(404, "not found", false);
        body = std::move(*decoded);
    }
    if (html) {
        // Without a window in the query the label is empty, and the page still gets the surface
        // and plugin scripts.
        auto label = http_text::query_value(req.target, "window");
        body = http_text::with_init_scripts(body, scripts_for(label.value_or("")));
    }
    return Reply{200, std::move(mime), std::move(body), send_br, false};
}

// Expired entries are cleared here, so the list does not grow with each reload of a page.
void BrowserBackend::Impl::add_session(const std::shared_ptr<BridgePeer>& s) {
    std::lock_guard lk(sessions_lock);
    std::erase_if(sessions, [](const std::weak_ptr<BridgePeer>& w) { return w.expired(); });
    sessions.push_back(s);
}

// Turns the weak entries into shared pointers, so callers can use the peers after the mutex is
// released. A window open in two tabs gives two peers; the break keeps a peer from being listed
// twice when labels repeats a name.
std::vector<std::shared_ptr<BridgePeer>> BrowserBackend::Impl::sessions_of(std::span<const std::string> labels) {
    std::vector<std::shared_ptr<BridgePeer>> out;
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

BrowserBackend::BrowserBackend(BrowserOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    bridge_server::Options server;
    // The callback holds a bare pointer to the Impl that owns the server; the destructor's stop()
    // ends the serving before the Impl goes.
    server.decide = [impl = impl_.get()](const bridge_server::Request& req) { return impl->decide(req); };
    server.max_message_bytes = impl_->options.max_message_bytes;
    server.first_message_wait = impl_->options.token_wait;
    server.request_wait = impl_->options.request_wait;
    server.max_unproven = impl_->options.max_unproven;
    impl_->server = std::make_unique<bridge_server::Server>(std::move(server));
}

BrowserBackend::~BrowserBackend() { stop(); }

std::uint16_t BrowserBackend::port() const { return impl_->port; }

// The order matters: token, port and header strings must be in place before the server's thread
// starts near the end. A failure returns before started is set, so run_loop and stop then return
// at once.
Status BrowserBackend::start(BackendHost& host, std::vector<std::string> plugin_scripts) {
    auto& m = *impl_;
    if (m.started) return fail("the browser shell has started already");
    m.host = &host;
    m.plugin_scripts = std::move(plugin_scripts);
    m.windows.attach(&host);
    m.token = random_token_hex();
    if (m.token.empty()) return fail("could not make a random token");

    // The port of the last start while it is free: the pages' storage belongs to their origin.
    const std::uint16_t kept = m.options.port == 0 && m.options.port_file ? read_kept_port(*m.options.port_file) : 0;
    // With port 0 chosen and 4173 kept, 4173 is tried; with nothing kept, 0 reaches listen, which
    // picks a free port.
    auto port = m.server->listen(kept != 0 ? kept : m.options.port);
    if (!port && kept != 0) {
        log_info("bridge", "the port of the last start, " + std::to_string(kept) + ", is taken (" + port.error() +
                               "); the pages are served on a free port, where the browser has no sign-in kept");
        // The first try is cleared away before listen is called again. No thread runs the
        // io_context yet, as close_listener demands.
        m.server->close_listener();
        port = m.server->listen(0);
    } else if (!port && m.options.port != 0) {
        // A chosen port that another program holds (or that may not be taken) leaves the pages on a
        // free one rather than the program without windows: the window lines and browser-shell.json
        // give the address.
        log_warning("bridge", port.error() + "; listening on a free port instead");
        m.server->close_listener();
        port = m.server->listen(0);
    }
    if (!port) return fail(port.error());
    m.port = *port;
    // A failure here is only a warning: the port is already listened on, and the loss falls on the
    // next start, which may get another origin.
    if (m.options.port == 0 && m.options.port_file)
        if (auto kept_now = keep_port(*m.options.port_file, m.port); !kept_now) log_warning("bridge", kept_now.error());
    // Compared character for character in host_ok and origin_ok, so a page opened under the name
    // localhost is refused although it reaches the same port.
    m.host_header = "127.0.0.1:" + std::to_string(m.port);
    m.origin = "http://" + m.host_header;

    Result<std::filesystem::path> folder = m.options.runtime_folder
                                               ? private_folder_in(m.options.runtime_folder->parent_path(),
                                                                   m.options.runtime_folder->filename().string())
                                               : runtime_folder(m.options.identifier);
    if (!m.options.write_shell_file) {
        // Nothing to write: another copy's file stays as it is.
    } else if (folder) {
        auto file = *folder / "browser-shell.json";
        std::string text = "{\"port\":" + std::to_string(m.port) + ",\"token\":\"" + m.token + "\"}";
        // Mode 0600 because the file holds the token, which opens the bridge of a built window to
        // whoever reads it. shell_file stays unset when the write fails, and stop then removes
        // nothing.
        if (int err = write_file_atomically(file, text, 0600); err != 0)
            log_warning("bridge", "could not write " + file.string() + ": " + std::strerror(err));
        else
            m.shell_file = file, m.shell_text = text;
    } else {
        log_warning("bridge", "browser-shell.json is not written: " + folder.error());
    }

    m.server->start("mivo-browser");
    m.started = true;
    return {};
}

void BrowserBackend::stop() {
    auto& m = *impl_;
    if (!m.started || m.stopped) return;
    m.stopped = true;
    m.server->stop();
    bool loop_running;
    {
        std::lock_guard lk(m.loop_lock);
        loop_running = m.drain != nullptr;
    }
    // While run_loop is still running, its thread may be inside the io_context, and closing the
    // socket from here would race with it; the task that server->stop() leaves there closes it
    // instead.
    if (!loop_running) m.server->close_listener();  // no thread runs the server any more
    // Only what this copy wrote: a file another copy has written since is that copy's.
    if (m.shell_file && read_small_file(*m.shell_file) == m.shell_text) ::unlink(m.shell_file->c_str());
}

// Blocks until stop_loop. drain is kept by pointer and not copied, so the caller's function must
// live until this returns; the pointer is cleared under the lock, and no later wake reaches it.
void BrowserBackend::run_loop(const std::function<void()>& drain) {
    auto& m = *impl_;
    {
        std::lock_guard lk(m.loop_lock);
        if (m.loop_stop || !m.started || m.stopped) return;
    }
    // The bridge's own thread stops between two handlers; whatever it had not run yet stays queued
    // and runs here.
    m.server->take_over();
    {
        std::lock_guard lk(m.loop_lock);
        // Checked again because take_over runs without the lock and stop_loop may have come
        // meanwhile. It does not interrupt while drain is null, so run() would then have nobody to
        // end it.
        if (m.loop_stop) return;
        m.drain = &drain;
        m.drain_posted = false;
        m.loop_thread = std::this_thread::get_id();
    }
    // wake_loop posts nothing while drain is null, so without this call those tasks would wait for
    // the next wake. It takes loop_lock itself and must come after the block above.
    wake_loop();  // tasks queued before the loop ran
    m.server->run();
    std::lock_guard lk(m.loop_lock);
    m.drain = nullptr;
}

// While the loop's thread handles a bridge message, the wake is only noted, and drain_deferred
// runs the tasks afterwards. Otherwise one turn is posted however often this is called: ten wakes
// before that turn give one drain.
void BrowserBackend::wake_loop() {
    auto& m = *impl_;
    // The thread is compared first because wake_deferred_ok is a plain bool without a lock, which
    // another thread must not read.
    if (std::this_thread::get_id() == m.loop_thread.load() && m.wake_deferred_ok) {
        m.wake_deferred = true;
        return;
    }
    std::lock_guard lk(m.loop_lock);
    if (!m.drain || m.drain_posted) return;  // before run_loop the tasks wait for it
    m.drain_posted = true;
    m.server->post([&m] {
        const std::function<void()>* drain;
        {
            std::lock_guard lk(m.loop_lock);
            // Cleared before the tasks run, so a task added while drain is at work gets a turn of
            // its own. drain is read afresh because run_loop may have returned since the post.
            m.drain_posted = false;
            drain = m.drain;
        }
        if (drain) (*drain)();
    });
}

// loop_stop is for a run_loop that has not reached its second check, interrupt() for one that has
// set drain; the shared lock leaves no gap between the two.
void BrowserBackend::stop_loop() {
    auto& m = *impl_;
    std::lock_guard lk(m.loop_lock);
    m.loop_stop = true;
    if (m.drain) m.server->interrupt();
}

// The token goes into the fragment, which a browser does not send with the request, and the label
// into the query, which decide and serve read.
std::string BrowserBackend::address_of(const WindowConfig& config) const {
    // Leading slashes are dropped so that the one added below stands alone: "//a.html" and
    // "a.html" both give "/a.html".
    std::string page = config.page;
    while (!page.empty() && page.front() == '/') page.erase(page.begin());
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/" + page + "?window=" +
           http_text::percent_encode(config.label) + "#token=" + impl_->token;
}

std::optional<std::string> BrowserBackend::page_address(std::string_view label) const {
    // The port and token are set when the backend starts, before any window is built; the windows'
    // lock, which holds the window once built, orders them before this read on another thread.
    auto config = impl_->windows.config(label);
    if (!config) return std::nullopt;
    return address_of(*config);
}

// No browser is opened here: the window is recorded and its address announced. Recording comes
// first, because decide refuses a bridge for a label it does not find.
Status BrowserBackend::build_window(const WindowConfig& config) {
    if (auto st = impl_->windows.add(config, 1.0); !st) return st;
    std::string line = "window " + config.label + ": " + address_of(config);
    if (impl_->options.announce) impl_->options.announce(line);
    else announce_line(line);
    return {};
}

bool BrowserBackend::has_window(std::string_view label) const { return impl_->windows.has(label); }
std::vector<std::string> BrowserBackend::window_labels() const { return impl_->windows.labels(); }

// The label is removed before the sessions are closed, so a page that reconnects at once is
// refused; in the other order it could come back in between.
Status BrowserBackend::destroy_window(std::string_view label) {
    if (auto st = impl_->windows.remove(label); !st) return st;
    std::string l(label);
    for (auto& s : impl_->sessions_of(std::span<const std::string>(&l, 1))) s->close();
    return {};
}

Status BrowserBackend::change_window(std::string_view label, const WindowChange& change) {
    return impl_->windows.change(label, change);
}
Result<WindowReading> BrowserBackend::read_window(std::string_view label) const { return impl_->windows.read(label); }
// A browser tab tells nothing of the pointer outside its page.
Result<PointerOverWindow> BrowserBackend::pointer_over(std::string_view label) const {
    if (!impl_->windows.has(label)) return fail("the window " + std::string(label) + " no longer exists");
    return fail("no pointer");
}

Status BrowserBackend::eval(std::string_view label, std::string_view) {
    if (!impl_->windows.has(label)) return fail("the window " + std::string(label) + " no longer exists");
    return fail("the browser shell cannot run scripts in a page");
}

// The event is encoded once, and only when a window has a session. Whether a page listens is
// settled later, in its peer's posted task.
void BrowserBackend::deliver_event(std::span<const std::string> labels, std::string_view event,
                                   std::string_view payload_json) {
    auto targets = impl_->sessions_of(labels);
    if (targets.empty()) return;
    auto text = std::make_shared<const std::string>(bridge::encode_event(event, payload_json));
    for (auto& s : targets) s->send_event(std::string(event), text);
}

Status BrowserBackend::relaunch(const std::vector<std::string>& args) { return exec_self(args); }

}  // namespace mivo::shell
