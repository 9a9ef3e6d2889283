#include "dictation/engine/stream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>

#include <deque>

#include "core/json/text_reader.hpp"
#include "core/json/writer.hpp"

namespace mivo::dictation {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Frames go out at once: a small frame (the finalize request after the audio) would otherwise wait
// for the peer's delayed acknowledgement of the frame before it.
void no_delay(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

std::uint64_t whole_ms(Nanos d) {
    if (d < Nanos{0}) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The client's text for a failure of the socket, in the words the pages know.
std::string ws_error_text(const error_code& ec, const std::optional<unsigned>& refused_status = std::nullopt) {
    if (ec == ws::error::closed) return "Connection closed normally";
    if (ec == ws::error::upgrade_declined && refused_status)
        return "HTTP error: " + std::to_string(*refused_status) + " " +
               std::string(beast::http::obsolete_reason(static_cast<beast::http::status>(*refused_status)));
    if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated)
        return "TLS error: " + ec.message();
    if (ec.category() == ws::make_error_code(ws::error::closed).category()) {
        if (ec == ws::error::buffer_overflow || ec == ws::error::message_too_big)
            return "Space limit exceeded: " + ec.message();
        return "WebSocket protocol error: " + ec.message();
    }
    if (ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category())
        return "HTTP format error: " + ec.message();
    if (ec == asio::error::eof) return "WebSocket protocol error: Connection reset without closing handshake";
    if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category())
        return "IO error: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    return "IO error: " + ec.message();
}

bool loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    return !ec && addr.is_loopback();
}

std::string base64(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (!bytes.empty()) {
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
        out.resize(static_cast<std::size_t>(n));
    }
    return out;
}

void form_encode(std::string& out, std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
}

// ---- the socket ----

struct SocketEvent {
    enum class Kind { text, binary, error, ended } kind = Kind::text;
    std::string data;
    error_code ec;
};

class Conn {
public:
    virtual ~Conn() = default;
    virtual void read_loop(std::function<void(SocketEvent)> sink) = 0;
    virtual void write(bool text, std::shared_ptr<std::string> data, std::function<void(error_code)> done) = 0;
    virtual void close(std::function<void(error_code)> done) = 0;
    virtual ws::close_reason reason() const = 0;
    virtual void shutdown() = 0;
};

template <class Next>
class ConnT final : public Conn {
public:
    template <class... A>
    explicit ConnT(A&&... a) : ws_(std::forward<A>(a)...) {}
    ws::stream<Next>& ws() { return ws_; }

    void read_loop(std::function<void(SocketEvent)> sink) override {
        sink_ = std::move(sink);
        ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
            if (kind == ws::frame_type::close) saw_close_ = true;
        });
        arm();
    }
    void write(bool text, std::shared_ptr<std::string> data, std::function<void(error_code)> done) override {
        ws_.text(text);
        ws_.async_write(asio::buffer(*data), [data, done](error_code ec, std::size_t) { done(ec); });
    }
    void close(std::function<void(error_code)> done) override {
        ws_.async_close(ws::close_code::normal, [done](error_code ec) { done(ec); });
    }
    ws::close_reason reason() const override { return ws_.reason(); }
    void shutdown() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    void arm() {
        buf_.clear();
        ws_.async_read(buf_, [this](error_code ec, std::size_t) {
            // A close frame ends the stream, also when the peer is gone before it can be answered.
            if (ec == ws::error::closed || (ec && saw_close_)) return sink_(SocketEvent{SocketEvent::Kind::ended, {}, ec});
            if (ec) return sink_(SocketEvent{SocketEvent::Kind::error, {}, ec});
            SocketEvent e{ws_.got_text() ? SocketEvent::Kind::text : SocketEvent::Kind::binary,
                          beast::buffers_to_string(buf_.data()), {}};
            sink_(std::move(e));
            arm();
        });
    }
    ws::stream<Next> ws_;
    beast::flat_buffer buf_;
    std::function<void(SocketEvent)> sink_;
    bool saw_close_ = false;
};

using PlainConn = ConnT<beast::tcp_stream>;
using TlsConn = ConnT<beast::ssl_stream<beast::tcp_stream>>;

// ---- the session ----

enum class Engine { soniox, elevenlabs };

class Session {
public:
    Session(Dictate& d, StreamJob& job, Engine engine)
        : d_(d), job_(job), engine_(engine), clock_(d.host().clock()), ioc_(std::make_shared<asio::io_context>()),
          work_(asio::make_work_guard(*ioc_)) {}

    ~Session() {
        job_.feed.watch(nullptr);
        conn_.reset();
    }

    StreamOutcome run(const StreamEndpoints& endpoints);

private:
    std::string_view name() const { return engine_ == Engine::soniox ? "Soniox" : "ElevenLabs"; }
    std::optional<std::string> read_error(const json::Value& v) const {
        return engine_ == Engine::soniox ? read_soniox_error(v) : read_stream_message(v);
    }

    // Runs handlers until done() or the awake-time deadline; gives done().
    bool run_until(Nanos deadline, const std::function<bool()>& done) {
        while (!done()) {
            const Nanos now = clock_.awake();
            if (now >= deadline) return done();
            auto wait = std::min<Nanos>(deadline - now, std::chrono::milliseconds(50));
            ioc_->run_one_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
        }
        return true;
    }

    std::optional<StreamFailure> connect(const WsUrl& url, const std::optional<std::string>& authorization);
    std::optional<std::string> send_within_limit(bool text, std::string data);
    StreamFailure explain(std::string_view stage, const std::string& failure);
    void close_sending_half() {
        if (!conn_ || writing_) return;
        bool done = false;
        conn_->close([&done](error_code) { done = true; });
        writing_ = true;
        run_until(Clock::deadline_after(clock_.awake(), kCloseLimit), [&] { return done; });
        if (done) writing_ = false;
    }

    Dictate& d_;
    StreamJob& job_;
    Engine engine_;
    Clock& clock_;
    std::shared_ptr<asio::io_context> ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::unique_ptr<ssl::context> tls_;
    std::unique_ptr<Conn> conn_;
    std::deque<SocketEvent> inbox_;
    // Set on the loop's thread when the feed woke it.
    std::shared_ptr<std::atomic<bool>> feed_news_ = std::make_shared<std::atomic<bool>>(false);
    bool writing_ = false;
};

std::optional<StreamFailure> Session::connect(const WsUrl& url, const std::optional<std::string>& authorization) {
    const Nanos deadline = Clock::deadline_after(clock_.awake(), kConnectLimit);
    bool done = false;
    error_code failure;
    std::optional<unsigned> refused_status;
    auto res = std::make_shared<ws::response_type>();
    auto resolver = std::make_shared<tcp::resolver>(*ioc_);
    const std::string host_header = url.host.find(':') != std::string::npos ? "[" + url.host + "]:" + url.port
                                                                             : url.host + ":" + url.port;
    auto decorate = [authorization](ws::request_type& req) {
        req.set(beast::http::field::user_agent, "mivo");
        if (authorization) req.set(beast::http::field::authorization, *authorization);
    };
    auto finish = [&](error_code ec) {
        failure = ec;
        done = true;
    };

    auto handshake = [&, res](auto& conn) {
        conn.ws().set_option(ws::stream_base::decorator(decorate));
        conn.ws().async_handshake(*res, host_header, url.target, [&, res](error_code ec) {
            if (ec == ws::error::upgrade_declined) refused_status = res->result_int();
            finish(ec);
        });
    };

    if (url.secure) {
        tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
        tls_->set_default_verify_paths();
        tls_->set_verify_mode(ssl::verify_peer);
        auto conn = std::make_unique<TlsConn>(*ioc_, *tls_);
        auto* c = conn.get();
        conn_ = std::move(conn);
        if (!SSL_set_tlsext_host_name(c->ws().next_layer().native_handle(), url.host.c_str())) {
            return StreamFailure{"TLS error: the host name cannot be sent", "connect"};
        }
        c->ws().next_layer().set_verify_callback(ssl::host_name_verification(url.host));
        resolver->async_resolve(url.host, url.port, [&, c, resolver](error_code ec, tcp::resolver::results_type r) {
            if (ec) return finish(ec);
            beast::get_lowest_layer(c->ws()).async_connect(r, [&, c](error_code ec2, const tcp::endpoint&) {
                if (ec2) return finish(ec2);
                no_delay(beast::get_lowest_layer(c->ws()).socket());
                c->ws().next_layer().async_handshake(ssl::stream_base::client, [&, c](error_code ec3) {
                    if (ec3) return finish(ec3);
                    handshake(*c);
                });
            });
        });
    } else {
        auto conn = std::make_unique<PlainConn>(*ioc_);
        auto* c = conn.get();
        conn_ = std::move(conn);
        resolver->async_resolve(url.host, url.port, [&, c, resolver](error_code ec, tcp::resolver::results_type r) {
            if (ec) return finish(ec);
            beast::get_lowest_layer(c->ws()).async_connect(r, [&, c](error_code ec2, const tcp::endpoint&) {
                if (ec2) return finish(ec2);
                no_delay(beast::get_lowest_layer(c->ws()).socket());
                handshake(*c);
            });
        });
    }
    if (!run_until(deadline, [&] { return done; })) {
        resolver->cancel();
        conn_->shutdown();
        // Let the cancelled handlers run before their captures go away.
        run_until(Clock::deadline_after(clock_.awake(), std::chrono::seconds(1)), [&] { return done; });
        conn_.reset();
        return StreamFailure{"no socket within 5 s", "connect"};
    }
    if (failure) return StreamFailure{ws_error_text(failure, refused_status), "connect"};
    conn_->read_loop([this](SocketEvent e) { inbox_.push_back(std::move(e)); });
    return std::nullopt;
}

std::optional<std::string> Session::send_within_limit(bool text, std::string data) {
    if (writing_) return std::string("nothing sent for 4 s");
    const Nanos deadline = Clock::deadline_after(clock_.awake(), kSendLimit);
    auto done = std::make_shared<std::optional<error_code>>();
    writing_ = true;
    conn_->write(text, std::make_shared<std::string>(std::move(data)), [this, done](error_code ec) {
        *done = ec;
        writing_ = false;
    });
    if (!run_until(deadline, [&] { return done->has_value(); })) return std::string("nothing sent for 4 s");
    if (**done) return ws_error_text(**done);
    return std::nullopt;
}

StreamFailure Session::explain(std::string_view stage, const std::string& failure) {
    const Nanos deadline = Clock::deadline_after(clock_.awake(), kCloseLimit);
    if (conn_ && !writing_) {
        bool closed = false;
        conn_->close([&closed](error_code) { closed = true; });
        writing_ = true;
    }
    std::optional<std::string> explanation;
    while (!explanation) {
        if (!inbox_.empty()) {
            auto e = std::move(inbox_.front());
            inbox_.pop_front();
            if (e.kind == SocketEvent::Kind::text) {
                json::Value v;
                std::string error;
                if (json::parse_value_text(e.data, v, error)) explanation = read_error(v);
                continue;
            }
            if (e.kind == SocketEvent::Kind::ended) {
                auto r = conn_->reason();
                if (r.code == ws::close_code::none) {
                    explanation = std::string(name()) + " closed the connection, giving no reason";
                } else if (r.reason.empty()) {
                    explanation = std::string(name()) + " closed the connection, " + std::to_string(r.code) +
                                  ", giving no reason";
                } else {
                    explanation = std::string(name()) + " closed the connection, " + std::to_string(r.code) + ": " +
                                  std::string(r.reason.c_str());
                }
                break;
            }
            if (e.kind == SocketEvent::Kind::error) break;
            continue;
        }
        if (clock_.awake() >= deadline) break;
        run_until(deadline, [&] { return !inbox_.empty(); });
    }
    if (!explanation) explanation = std::string(name()) + " said nothing before the connection dropped";
    return StreamFailure{*explanation + " \u2014 " + failure, stage};
}

StreamOutcome Session::run(const StreamEndpoints& endpoints) {
    const auto& ticket = job_.ticket;
    // Opening request.
    std::optional<std::string> authorization;
    std::string url_text;
    if (engine_ == Engine::soniox) {
        url_text = ticket.url ? *ticket.url : endpoints.soniox;
        std::string bearer = "Bearer " + ticket.key.value;
        if (!valid_header_value(bearer)) return stream_failure_header("key");
        authorization = std::move(bearer);
    } else {
        std::string base = ticket.url ? *ticket.url : endpoints.elevenlabs;
        std::string model = ticket.model ? *ticket.model : std::string("scribe_v2_realtime");
        url_text = elevenlabs_url(base, model, job_.language, ticket.key.value);
    }
    auto url = parse_ws_url(url_text);
    if (!url) return StreamFailure{url.error(), "connect"};
    // The feed wakes the loop whenever the press sends something, and the loop then reads the feed
    // at once instead of at its next 50 ms turn.
    std::weak_ptr<asio::io_context> weak = ioc_;
    job_.feed.watch([weak, news = feed_news_] {
        if (auto ioc = weak.lock()) asio::post(*ioc, [news] { news->store(true); });
    });
    if (auto f = connect(*url, authorization)) return *f;

    if (engine_ == Engine::soniox) {
        if (auto e = send_within_limit(true, soniox_config(ticket, job_.language))) return explain("connect", *e);
    }
    const Nanos ready = clock_.awake();
    const std::uint64_t connect_ms = whole_ms(ready - job_.press_instant);

    std::string final_text, partial, last_early;
    LanguageTally tally;
    std::vector<std::string> committed;
    std::optional<FeedMessage> release;  // handled once set
    Nanos deadline = Nanos::max();

    auto close_and = [&](StreamOutcome o) -> StreamOutcome {
        close_sending_half();
        return o;
    };
    for (;;) {
        // The feed first, while the release is not handled.
        if (!release) {
            bool ended = false;
            if (auto m = job_.feed.try_recv(&ended)) {
                switch (m->kind) {
                    case FeedMessage::Kind::audio:
                        if (auto e = engine_ == Engine::soniox ? send_within_limit(false, std::string(m->audio.begin(), m->audio.end()))
                                                               : send_within_limit(true, audio_chunk_message(m->audio, false)))
                            return explain("send", *e);
                        continue;
                    case FeedMessage::Kind::finish: {
                        auto e = engine_ == Engine::soniox ? send_within_limit(true, "{\"type\":\"finalize\"}")
                                                           : send_within_limit(true, audio_chunk_message({}, true));
                        if (e) return explain("send", *e);
                        deadline = Clock::deadline_after(m->release_instant, kFinishLimit);
                        release = std::move(*m);
                        continue;
                    }
                    case FeedMessage::Kind::abandon:
                        return close_and(NoResult{});
                    case FeedMessage::Kind::mic_failed:
                        return close_and(StreamFailure{m->text, "mic"});
                }
            }
            if (ended) return close_and(NoResult{});
        }
        // Then the socket.
        if (!inbox_.empty()) {
            auto e = std::move(inbox_.front());
            inbox_.pop_front();
            if (e.kind == SocketEvent::Kind::binary) continue;
            if (e.kind == SocketEvent::Kind::error) return StreamFailure{ws_error_text(e.ec), "receive"};
            if (e.kind == SocketEvent::Kind::ended)
                return StreamFailure{engine_ == Engine::soniox ? "Soniox closed the socket before <fin>"
                                                               : "ElevenLabs closed the socket before the commit",
                                     "receive"};
            json::Value v;
            std::string error;
            if (!json::parse_value_text(e.data, v, error)) return StreamFailure{error, "receive"};
            if (auto err = read_error(v)) return StreamFailure{*err, "engine"};
            bool end = false;
            if (engine_ == Engine::soniox) {
                partial.clear();
                if (auto it = v.find("tokens"); v.is_object() && it != v.end() && it->is_array()) {
                    for (const auto& tok : *it) {
                        std::string text;
                        if (tok.is_object()) {
                            if (auto t = tok.find("text"); t != tok.end() && t->is_string()) text = t->get<std::string>();
                        }
                        if (text == "<fin>") {
                            end = true;
                            continue;
                        }
                        bool is_final = false;
                        if (tok.is_object()) {
                            auto f = tok.find("is_final");
                            is_final = f != tok.end() && f->is_boolean() && f->get<bool>();
                        }
                        if (is_final) {
                            final_text += text;
                            if (auto l = tok.find("language"); l != tok.end() && l->is_string())
                                count_language(tally, l->get<std::string>());
                        } else {
                            partial += text;
                        }
                    }
                }
                if (!release) {
                    if (auto early = early_text_preview(final_text, partial); early && *early != last_early) {
                        last_early = *early;
                        d_.emit_early(job_.id, last_early);
                    }
                }
            } else {
                std::string type;
                if (auto t = v.find("message_type"); v.is_object() && t != v.end() && t->is_string())
                    type = t->get<std::string>();
                if (type == "committed_transcript") {
                    if (auto t = v.find("text"); t != v.end() && t->is_string() && !t->get_ref<const std::string&>().empty())
                        committed.push_back(t->get<std::string>());
                    end = true;
                }
            }
            if (end && release) {
                const Nanos answered = clock_.awake();
                Transcript t;
                if (engine_ == Engine::soniox) {
                    t.text = std::string(trim_white(final_text));
                    t.language = most_counted_language(tally);
                    (void)send_within_limit(false, std::string());
                } else {
                    std::string joined;
                    for (std::size_t i = 0; i < committed.size(); ++i) joined += (i ? " " : "") + committed[i];
                    t.text = std::string(trim_white(joined));
                }
                t.transcribe_ms = whole_ms(answered - release->release_instant);
                t.connect_ms = connect_ms;
                t.held_ms = whole_ms(release->release_instant - job_.press_instant);
                t.released_at = release->released_at;
                t.silent = release->silent;
                return close_and(std::move(t));
            }
            continue;
        }
        if (release && clock_.awake() >= deadline)
            return StreamFailure{engine_ == Engine::soniox ? "no <fin> 5 s after release" : "no commit 5 s after release",
                                 "finish"};
        // Nothing ready: wait for the feed, the socket or the deadline.
        Nanos until = release ? deadline : Nanos::max();
        run_until(std::min(until, Clock::deadline_after(clock_.awake(), std::chrono::milliseconds(50))),
                  [&] { return !inbox_.empty() || (!release && feed_news_->exchange(false)); });
    }
}

}  // namespace

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
    return true;
}

Result<WsUrl> parse_ws_url(std::string_view url) {
    WsUrl out;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        out.secure = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return fail("URL error: URL scheme not supported");
    }
    auto path_at = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view tail = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
    if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    if (authority.find('@') != std::string_view::npos) return fail("URL error: credentials in the URL are not used");
    std::string_view host = authority, port;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("URL error: invalid IPv6 address");
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return fail("URL error: invalid port");
            port = authority.substr(close + 2);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return fail("URL error: empty host");
    for (char c : port)
        if (c < '0' || c > '9') return fail("URL error: invalid port");
    out.host = std::string(host);
    out.port = port.empty() ? (out.secure ? "443" : "80") : std::string(port);
    out.target = tail.empty() ? "/" : (tail.front() == '?' ? "/" + std::string(tail) : std::string(tail));
    if (!out.secure && !loopback_host(out.host))
        return fail("URL error: ws:// is only used to a loopback address; engines are reached over wss://");
    return out;
}

std::string elevenlabs_url(std::string_view base, std::string_view model, std::string_view language,
                           std::string_view key) {
    std::string_view fragment;
    if (auto hash = base.find('#'); hash != std::string_view::npos) {
        fragment = base.substr(hash);
        base = base.substr(0, hash);
    }
    std::string out(base);
    out += base.find('?') == std::string_view::npos ? "?" : (base.back() == '?' || base.back() == '&' ? "" : "&");
    out += "model_id=";
    form_encode(out, model);
    out += "&audio_format=pcm_16000&commit_strategy=manual";
    if (language != "auto") {
        out += "&language_code=";
        form_encode(out, base_language(language));
    }
    out += "&token=";
    form_encode(out, key);
    out += fragment;
    return out;
}

std::string soniox_config(const records::Ticket& ticket, std::string_view language) {
    json::Value v = language_identification_param(language);
    v["audio_format"] = "pcm_s16le";
    v["context"] = default_key_terms(ticket.terms);
    v["model"] = ticket.model ? *ticket.model : std::string("stt-rt-v6");
    v["num_channels"] = 1;
    v["sample_rate"] = 16000;
    return json::write_value(v);
}

std::string audio_chunk_message(std::span<const std::uint8_t> pcm, bool commit) {
    return "{\"audio_base_64\":\"" + base64(pcm) + "\",\"commit\":" + (commit ? "true" : "false") +
           ",\"message_type\":\"input_audio_chunk\",\"sample_rate\":16000}";
}

StreamOutcome run_stream_session(Dictate& dictate, StreamJob& job, const StreamEndpoints& endpoints) {
    Engine engine;
    if (job.ticket.engine == "soniox") engine = Engine::soniox;
    else if (job.ticket.engine == "elevenlabs") engine = Engine::elevenlabs;
    else return StreamFailure{"the server named an engine this build does not speak: " + job.ticket.engine, "engine"};
    Session session(dictate, job, engine);
    return session.run(endpoints);
}

}  // namespace mivo::dictation
