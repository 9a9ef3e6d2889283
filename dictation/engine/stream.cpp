/*
 * Carries one press's audio to a Soniox or ElevenLabs websocket and turns the replies into a
 * transcript or a failure. run_stream_session picks the engine and builds a Session, whose run
 * connects, then alternates between the press's feed and an inbox that the socket's read loop
 * fills. Handlers run only while the session's own thread is inside run_io_until, so the inbox and
 * the writing flag need no lock. The finish message from the feed starts the wait for the engine's
 * end mark. On success the open socket passes to the job as close_after, so the text does not wait
 * for the closing.
 */
#include "dictation/engine/stream.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <openssl/evp.h>

#include <deque>

#include "core/json/text_reader.hpp"
#include "core/json/writer.hpp"
#include "dictation/engine/ws_socket.hpp"

namespace mivo::dictation {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using records::FailCause;

// Cuts off fractions, so 1.9 ms gives 1. A negative span gives 0, because the cast to unsigned
// would otherwise turn it into a huge number.
std::uint64_t whole_ms(Nanos d) {
    if (d < Nanos{0}) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Accepts the exact name "localhost" or a literal loopback address. Other names are not looked up:
// make_address fails on them and the answer is false.
bool loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    return !ec && addr.is_loopback();
}

std::string base64(std::span<const std::uint8_t> bytes) {
    // Four characters for every started group of three bytes: a full 3200-byte chunk needs 4 *
    // (3202 / 3) = 4 * 1067 = 4268.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (!bytes.empty()) {
        // EVP_EncodeBlock also writes a closing NUL after the text, which falls on the string's
        // own terminator. The returned count leaves that NUL out.
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
        out.resize(static_cast<std::size_t>(n));
    }
    return out;
}

// Appends text in the form encoding for a URL query. It works byte by byte, so a UTF-8 "é" becomes
// %C3%A9 and a blank becomes "+".
void form_encode(std::string& out, std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    // The unsigned type matters: with a signed char, a byte above 0x7F would give a negative index
    // into hex.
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

// Runs the io_context's handlers until done() or the awake-time deadline; gives done().
bool run_io_until(asio::io_context& ioc, Clock& clock, Nanos deadline, const std::function<bool()>& done) {
    while (!done()) {
        const Nanos now = clock.awake();
        // done() is asked once more here, so a condition met just before the deadline still
        // counts. Where done() has a side effect, as in the session's main wait, its true result
        // is returned directly and not asked for again.
        if (now >= deadline) return done();
        // The wait is cut into slices of at most 50 ms because run_one_for measures by the steady
        // clock while the deadline is in awake time. Each turn compares with the awake clock
        // again.
        auto wait = std::min<Nanos>(deadline - now, std::chrono::milliseconds(50));
        ioc.run_one_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    }
    return true;
}

// A socket whose session has its final text, and what its handlers need until the socket closes.
// Members end in reverse order: the socket before the io_context it runs on.
struct ClosingSocket {
    std::shared_ptr<asio::io_context> ioc;
    // Keeps the io_context from running out of work, which would make run_one_for return at once
    // instead of waiting.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::shared_ptr<std::deque<SocketEvent>> inbox;  // where the read loop still puts what comes
    std::unique_ptr<WsSocket> conn;
    // A bare pointer: the clock has to outlive the job's close_after, which uses it after the
    // Session is gone.
    Clock* clock = nullptr;
    bool writing = false;     // a send is still under way
    bool empty_frame = false;  // the first engine's end of audio goes before the close

    // The end of audio (when due) and the close, each given 0.5 s; results are ignored.
    void close() {
        if (!conn || writing) return;
        if (empty_frame) {
            // The flag is shared with the handler because the wait may give up first, and the
            // handler must still have something valid to set.
            auto sent = std::make_shared<bool>(false);
            conn->write(false, std::make_shared<std::string>(), [sent](error_code) { *sent = true; });
            // If the empty frame is not out in time its write is still under way, so the close is
            // skipped rather than started on top of it.
            if (!run_io_until(*ioc, *clock, Clock::deadline_after(clock->awake(), kCloseLimit), [&] { return *sent; }))
                return;
        }
        auto done = std::make_shared<bool>(false);
        conn->close([done](error_code) { *done = true; });
        run_io_until(*ioc, *clock, Clock::deadline_after(clock->awake(), kCloseLimit), [&] { return *done; });
    }
};

// ---- the session ----

enum class Engine { soniox, elevenlabs };

// One engine conversation for one press, used for a single run. It borrows the Dictate, the job
// and the clock by reference, so these must outlive it. The io_context and the inbox are shared
// instead, because a ClosingSocket may go on using them afterwards.
class Session {
public:
    Session(Dictate& d, StreamJob& job, Engine engine)
        : d_(d), job_(job), engine_(engine), clock_(d.host().clock()), ioc_(std::make_shared<asio::io_context>()),
          work_(asio::make_work_guard(*ioc_)) {}

    // Takes the watcher off the feed first, then drops the socket while the io_context and the
    // inbox still exist. After close_later the socket pointer is already empty and the reset does
    // nothing.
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
        return run_io_until(*ioc_, clock_, deadline, done);
    }
    // Hands the socket's closing to the job, to be run once the final text is out.
    void close_later() {
        auto closing = std::make_shared<ClosingSocket>();
        closing->ioc = ioc_;
        closing->work.emplace(std::move(work_));
        closing->inbox = inbox_;
        closing->conn = std::move(conn_);
        closing->clock = &clock_;
        closing->writing = writing_;
        // Only Soniox is sent an empty binary frame as its end of audio; for ElevenLabs the commit
        // has already ended it.
        closing->empty_frame = engine_ == Engine::soniox;
        job_.close_after = [closing] { closing->close(); };
    }

    std::optional<StreamFailure> connect(const WsUrl& url, const std::optional<std::string>& authorization);
    std::optional<std::string> send_within_limit(bool text, std::string data);
    StreamFailure explain(std::string_view stage, const std::string& failure);
    // Used when the press ends without a transcript. It does nothing if there is no socket or a
    // write is still under way.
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
    std::unique_ptr<WsSocket> conn_;
    // Events in order of arrival. The read loop's handler appends and the session takes from the
    // front; shared ownership lets the loop keep writing here after the session has ended.
    std::shared_ptr<std::deque<SocketEvent>> inbox_ = std::make_shared<std::deque<SocketEvent>>();
    // Set on the loop's thread when the feed woke it.
    std::shared_ptr<std::atomic<bool>> feed_news_ = std::make_shared<std::atomic<bool>>(false);
    // True from the start of a write until its handler has run. While it is set no other write or
    // close is started. A send that exceeds its limit leaves it set, so later steps know the
    // socket is still busy.
    bool writing_ = false;
};

// Opens the socket and completes the websocket handshake under a single deadline, then starts the
// read loop. Gives nothing on success; on failure the stage is "connect".
std::optional<StreamFailure> Session::connect(const WsUrl& url, const std::optional<std::string>& authorization) {
    const Nanos deadline = Clock::deadline_after(clock_.awake(), kConnectLimit);
    bool done = false;
    error_code failure;
    std::optional<unsigned> refused_status;
    if (url.secure) {
        auto socket = make_tls_socket(*ioc_, url.host);
        if (!socket) return StreamFailure{socket.error(), "connect", FailCause::Unreachable};
        conn_ = std::move(*socket);
    } else {
        conn_ = make_plain_socket(*ioc_);
    }
    conn_->connect(SocketTarget{url.host, url.port, url.target, authorization},
                   [&](error_code ec, std::optional<unsigned> refused) {
                       failure = ec;
                       refused_status = refused;
                       done = true;
                   });
    if (!run_until(deadline, [&] { return done; })) {
        conn_->shutdown();
        // Let the cancelled handlers run before their captures go away.
        run_until(Clock::deadline_after(clock_.awake(), std::chrono::seconds(1)), [&] { return done; });
        conn_.reset();
        return StreamFailure{"no socket within 5 s", "connect", FailCause::Unreachable};
    }
    // A status handed over with the error means the server answered and declined, hence Refused.
    // An error without one counts as Unreachable.
    if (failure)
        return StreamFailure{ws_error_text(failure, refused_status), "connect",
                             refused_status ? FailCause::Refused : FailCause::Unreachable};
    // The handler holds the inbox itself and not the session, since the loop can go on running
    // under a ClosingSocket.
    conn_->read_loop([inbox = inbox_](SocketEvent e) { inbox->push_back(std::move(e)); });
    return std::nullopt;
}

// Sends one message and runs handlers until it is written, so replies can land in the inbox
// meanwhile. Gives the error text, or nothing on success. Messages go out strictly one after
// another.
std::optional<std::string> Session::send_within_limit(bool text, std::string data) {
    if (writing_) return std::string("nothing sent for 4 s");
    const Nanos deadline = Clock::deadline_after(clock_.awake(), kSendLimit);
    // The outer optional says whether the write has finished, the error_code inside whether it
    // failed. It is shared because the handler may run after the time limit, during a later wait.
    auto done = std::make_shared<std::optional<error_code>>();
    writing_ = true;
    // The data moves into a shared string so that the buffer lives as long as the write, even when
    // this method has already given up on it.
    conn_->write(text, std::make_shared<std::string>(std::move(data)), [this, done](error_code ec) {
        *done = ec;
        writing_ = false;
    });
    if (!run_until(deadline, [&] { return done->has_value(); })) return std::string("nothing sent for 4 s");
    if (**done) return ws_error_text(**done);
    return std::nullopt;
}

// Looks for the engine's own account of a failed send, which may already be in the inbox or arrive
// within the close limit. The result joins both parts, for instance "Soniox closed the connection,
// 1008: bad key — nothing sent for 4 s".
StreamFailure Session::explain(std::string_view stage, const std::string& failure) {
    const Nanos deadline = Clock::deadline_after(clock_.awake(), kCloseLimit);
    if (conn_ && !writing_) {
        bool closed = false;
        conn_->close([&closed](error_code) { closed = true; });
        writing_ = true;
    }
    std::optional<std::string> explanation;
    FailCause cause = FailCause::Broken;
    while (!explanation) {
        if (!inbox_->empty()) {
            auto e = std::move(inbox_->front());
            inbox_->pop_front();
            if (e.kind == SocketEvent::Kind::text) {
                json::Value v;
                std::string error;
                // Text that does not parse, or that parses but holds no error, is passed over and
                // the search goes on.
                if (json::parse_value_text(e.data, v, error)) explanation = read_error(v);
                if (explanation) cause = FailCause::Refused;
                continue;
            }
            if (e.kind == SocketEvent::Kind::ended) {
                auto r = conn_->reason();
                cause = FailCause::Closed;
                if (r.code == 0) {
                    explanation = std::string(name()) + " closed the connection, giving no reason";
                } else if (r.reason.empty()) {
                    explanation = std::string(name()) + " closed the connection, " + std::to_string(r.code) +
                                  ", giving no reason";
                } else {
                    explanation = std::string(name()) + " closed the connection, " + std::to_string(r.code) + ": " +
                                  r.reason;
                }
                break;
            }
            if (e.kind == SocketEvent::Kind::error) break;
            continue;
        }
        // The deadline is looked at only once the inbox is empty, so events that have already
        // arrived are read even when time is up.
        if (clock_.awake() >= deadline) break;
        run_until(deadline, [&] { return !inbox_->empty(); });
    }
    // Reached after a socket error or the deadline; the cause is then still Broken.
    if (!explanation) explanation = std::string(name()) + " said nothing before the connection dropped";
    return StreamFailure{*explanation + " \u2014 " + failure, stage, cause};
}

// Prepares the request, connects, sends Soniox its configuration, then loops until a transcript, a
// failure or NoResult. Each turn takes one feed message or one socket event, or waits.
StreamOutcome Session::run(const StreamEndpoints& endpoints) {
    const auto& ticket = job_.ticket;
    // Opening request.
    std::optional<std::string> authorization;
    std::string url_text;
    if (engine_ == Engine::soniox) {
        url_text = ticket.url ? *ticket.url : endpoints.soniox;
        std::string bearer = "Bearer " + ticket.key.value;
        // The Soniox key travels in a header, where a line break would end the value early, so it
        // is checked before any connection is made. The ElevenLabs key goes form-encoded into the
        // URL instead.
        if (!valid_header_value(bearer)) return stream_failure_header("key");
        authorization = std::move(bearer);
    } else {
        std::string base = ticket.url ? *ticket.url : endpoints.elevenlabs;
        std::string model = ticket.model ? *ticket.model : std::string("scribe_v2_realtime");
        url_text = elevenlabs_url(base, model, job_.language, ticket.key.value);
    }
    auto url = parse_ws_url(url_text);
    if (!url) return StreamFailure{url.error(), "connect", FailCause::Unreachable};
    // The feed wakes the loop whenever the press sends something, and the loop then reads the feed
    // at once instead of at its next 50 ms turn.
    std::weak_ptr<asio::io_context> weak = ioc_;
    // The watcher holds the io_context weakly, so it does not keep it alive, and does nothing once
    // it is gone. The flag is set by a posted handler, and running that handler is what ends the
    // current wait.
    job_.feed.watch([weak, news = feed_news_] {
        if (auto ioc = weak.lock()) asio::post(*ioc, [news] { news->store(true); });
    });
    if (auto f = connect(*url, authorization)) return *f;

    if (engine_ == Engine::soniox) {
        // The configuration has to be the first message, ahead of any audio.
        if (auto e = send_within_limit(true, soniox_config(ticket, job_.language))) return explain("connect", *e);
    }
    const Nanos ready = clock_.awake();
    // Counted from the press, not from the start of connect, and for Soniox it includes sending
    // the configuration.
    const std::uint64_t connect_ms = whole_ms(ready - job_.press_instant);

    std::string final_text, partial, last_early;
    LanguageTally tally;
    std::vector<std::string> committed;
    // Each text counts its size plus one, so texts of 3 and 4 bytes give 9 while the joined text
    // has 8. That is why the limit is compared with one added.
    std::size_t committed_size = 0;  // the committed texts joined with a blank each
    // Holds the finish message. From then on the feed is no longer read, and an end mark from the
    // engine completes the session.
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
            // Audio and finish both go back to the top of the loop, so waiting feed messages are
            // sent before the next socket event is read. The end of the feed counts only when no
            // message was left in it.
            if (auto m = job_.feed.try_recv(&ended)) {
                switch (m->kind) {
                    case FeedMessage::Kind::audio:
                        // Soniox takes the raw samples as a binary frame, ElevenLabs a JSON text
                        // with the samples in base64.
                        if (auto e = engine_ == Engine::soniox ? send_within_limit(false, std::string(m->audio.begin(), m->audio.end()))
                                                               : send_within_limit(true, audio_chunk_message(m->audio, false)))
                            return explain("send", *e);
                        continue;
                    case FeedMessage::Kind::finish: {
                        auto e = engine_ == Engine::soniox ? send_within_limit(true, "{\"type\":\"finalize\"}")
                                                           : send_within_limit(true, audio_chunk_message({}, true));
                        if (e) return explain("send", *e);
                        // Runs from the moment of release, so time spent sending the remaining
                        // audio is part of the limit. It is worked out before the message is moved
                        // away.
                        deadline = Clock::deadline_after(m->release_instant, kFinishLimit);
                        release = std::move(*m);
                        continue;
                    }
                    case FeedMessage::Kind::abandon:
                        return close_and(NoResult{});
                    case FeedMessage::Kind::mic_failed:
                        return close_and(StreamFailure{m->text, "mic", FailCause::Microphone});
                }
            }
            if (ended) return close_and(NoResult{});
        }
        // Then the socket.
        if (!inbox_->empty()) {
            auto e = std::move(inbox_->front());
            inbox_->pop_front();
            if (e.kind == SocketEvent::Kind::binary) continue;
            if (e.kind == SocketEvent::Kind::error) {
                if (ws_message_too_big(e.ec)) return StreamFailure{message_too_big_text(name()), "receive", FailCause::TooLong};
                return StreamFailure{ws_error_text(e.ec), "receive", FailCause::Broken};
            }
            // A closed socket is a failure here even if some text has already come in, because the
            // end mark is missing.
            if (e.kind == SocketEvent::Kind::ended)
                return StreamFailure{engine_ == Engine::soniox ? "Soniox closed the socket before <fin>"
                                                               : "ElevenLabs closed the socket before the commit",
                                     "receive", FailCause::Closed};
            json::Value v;
            std::string error;
            if (!json::parse_value_text(e.data, v, error)) return StreamFailure{error, "receive", FailCause::Unreadable};
            if (auto err = read_error(v)) return StreamFailure{*err, "engine", FailCause::Refused};
            bool end = false;
            if (engine_ == Engine::soniox) {
                // Final tokens add up over the messages, while the others are replaced by each new
                // message. After final "Hel" with partial "lo", a message with final "lo" leaves
                // "Hello" and an empty partial.
                partial.clear();
                if (auto it = v.find("tokens"); v.is_object() && it != v.end() && it->is_array()) {
                    for (const auto& tok : *it) {
                        std::string text;
                        if (tok.is_object()) {
                            if (auto t = tok.find("text"); t != tok.end() && t->is_string()) text = t->get<std::string>();
                        }
                        // The end mark is not text and stays out of the transcript. The remaining
                        // tokens of the message are still read before the session ends.
                        if (text == "<fin>") {
                            end = true;
                            continue;
                        }
                        // A token that is not an object counts as not final and has empty text, so
                        // it adds nothing.
                        bool is_final = false;
                        if (tok.is_object()) {
                            auto f = tok.find("is_final");
                            is_final = f != tok.end() && f->is_boolean() && f->get<bool>();
                        }
                        if (is_final) {
                            final_text += text;
                            if (final_text.size() > kDictationTextLimit)
                                return StreamFailure{text_too_long_text(name()), "receive", FailCause::TooLong};
                            if (auto l = tok.find("language"); l != tok.end() && l->is_string())
                                count_language(tally, l->get<std::string>());
                        } else {
                            partial += text;
                        }
                    }
                }
                if (!release) {
                    // Previews stop at the release. An unchanged preview is not sent again, and
                    // nothing is emitted unless the job asked for early text.
                    if (auto early = early_text_preview(final_text, partial); early && *early != last_early) {
                        last_early = *early;
                        if (job_.early) d_.emit_early(job_.id, last_early);
                    }
                }
            } else {
                std::string type;
                if (auto t = v.find("message_type"); v.is_object() && t != v.end() && t->is_string())
                    type = t->get<std::string>();
                if (type == "committed_transcript") {
                    if (auto t = v.find("text"); t != v.end() && t->is_string() && !t->get_ref<const std::string&>().empty()) {
                        committed_size += t->get_ref<const std::string&>().size() + 1;
                        if (committed_size > kDictationTextLimit + 1)
                            return StreamFailure{text_too_long_text(name()), "receive", FailCause::TooLong};
                        committed.push_back(t->get<std::string>());
                    }
                    // Set even when the committed text is empty, so a press without speech ends
                    // with an empty transcript instead of running into the deadline.
                    end = true;
                }
            }
            // An end mark that comes before the release does not end the session; its text is kept
            // and the flag starts afresh with the next message.
            if (end && release) {
                const Nanos answered = clock_.awake();
                Transcript t;
                if (engine_ == Engine::soniox) {
                    t.text = std::string(trim_white(final_text));
                    t.language = most_counted_language(tally);
                } else {
                    std::string joined;
                    for (std::size_t i = 0; i < committed.size(); ++i) joined += (i ? " " : "") + committed[i];
                    t.text = std::string(trim_white(joined));
                }
                // With the press at 0 ms, the socket ready at 300, the release at 2000 and the
                // answer at 2450, this gives transcribe 450, connect 300 and held 2000.
                t.transcribe_ms = whole_ms(answered - release->release_instant);
                t.connect_ms = connect_ms;
                t.held_ms = whole_ms(release->release_instant - job_.press_instant);
                t.released_at = release->released_at;
                t.silent = release->silent;
                close_later();
                return t;
            }
            continue;
        }
        // Reached only with an empty inbox, so an answer that has already arrived is used even if
        // the deadline has just passed.
        if (release && clock_.awake() >= deadline)
            return StreamFailure{engine_ == Engine::soniox ? "no <fin> 5 s after release" : "no commit 5 s after release",
                                 "finish", FailCause::Silent};
        // Nothing ready: wait for the feed, the socket or the deadline.
        Nanos until = release ? deadline : Nanos::max();
        // Waits at most 50 ms per turn. exchange(false) takes the wake-up and clears it before the
        // feed is read again, so news arriving during that read sets it anew. After the release
        // the feed no longer ends the wait.
        run_until(std::min(until, Clock::deadline_after(clock_.awake(), std::chrono::milliseconds(50))),
                  [&] { return !inbox_->empty() || (!release && feed_news_->exchange(false)); });
    }
}

}  // namespace

// Refuses control characters other than tab. Bytes from 0x80 up pass, which depends on the
// unsigned type: as signed values they would be below 0x20.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
    return true;
}

// Splits a websocket URL into host, port and request target. After the scheme, "host:8443?x=1#f"
// gives "host", "8443" and "/?x=1". The scheme must be in lower case.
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
    // A fragment is not part of what a client sends to a server, so it is cut off.
    if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    if (authority.find('@') != std::string_view::npos) return fail("URL error: credentials in the URL are not used");
    std::string_view host = authority, port;
    // An IPv6 address contains colons itself, so its port is looked for only after the closing
    // bracket. The brackets are not kept in the host.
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
    // An empty port, including a bare colon after the host, means the default of the scheme.
    out.port = port.empty() ? (out.secure ? "443" : "80") : std::string(port);
    out.target = tail.empty() ? "/" : (tail.front() == '?' ? "/" + std::string(tail) : std::string(tail));
    if (!out.secure && !loopback_host(out.host))
        return fail("URL error: ws:// is only used to a loopback address; engines are reached over wss://");
    return out;
}

// Adds the session's settings and the key to the base URL as query parameters. A fragment is taken
// off first and put back at the end; parameters placed behind it would be cut off by parse_ws_url.
std::string elevenlabs_url(std::string_view base, std::string_view model, std::string_view language,
                           std::string_view key) {
    std::string_view fragment;
    if (auto hash = base.find('#'); hash != std::string_view::npos) {
        fragment = base.substr(hash);
        base = base.substr(0, hash);
    }
    std::string out(base);
    // Picks the joint: a base without a query gets "?", one ending in "?" or "&" gets nothing, and
    // "x?a=1" gets "&". back() is reached only when a "?" was found, so the base is not empty
    // there.
    out += base.find('?') == std::string_view::npos ? "?" : (base.back() == '?' || base.back() == '&' ? "" : "&");
    out += "model_id=";
    form_encode(out, model);
    out += "&audio_format=pcm_16000&commit_strategy=manual";
    // For "auto" the parameter is left out altogether.
    if (language != "auto") {
        out += "&language_code=";
        form_encode(out, base_language(language));
    }
    out += "&token=";
    form_encode(out, key);
    out += fragment;
    return out;
}

// Builds on the value from language_identification_param. The format, channel count and rate must
// match the microphone's chunks: mono, 16-bit, 16 kHz.
std::string soniox_config(const records::Ticket& ticket, std::string_view language) {
    json::Value v = language_identification_param(language);
    v["audio_format"] = "pcm_s16le";
    v["context"] = default_key_terms(ticket.terms);
    v["model"] = ticket.model ? *ticket.model : std::string("stt-rt-v6");
    v["num_channels"] = 1;
    v["sample_rate"] = 16000;
    return json::write_value(v);
}

// The JSON can be put together without escaping because base64 contains no quotes or backslashes.
// Empty samples with commit set make the message that ends the audio.
std::string audio_chunk_message(std::span<const std::uint8_t> pcm, bool commit) {
    return "{\"audio_base_64\":\"" + base64(pcm) + "\",\"commit\":" + (commit ? "true" : "false") +
           ",\"message_type\":\"input_audio_chunk\",\"sample_rate\":16000}";
}

// Blocks until the session has an outcome. An unknown engine name is refused before any socket is
// made. After a transcript the caller still has job.close_after to run, which closes the socket.
StreamOutcome run_stream_session(Dictate& dictate, StreamJob& job, const StreamEndpoints& endpoints) {
    Engine engine;
    if (job.ticket.engine == "soniox") engine = Engine::soniox;
    else if (job.ticket.engine == "elevenlabs") engine = Engine::elevenlabs;
    else
        return StreamFailure{"the server named an engine this build does not speak: " + job.ticket.engine, "engine",
                             FailCause::Refused};
    Session session(dictate, job, engine);
    return session.run(endpoints);
}

std::string message_too_big_text(std::string_view engine) {
    // Shifting by 20 turns bytes into whole MiB, rounding down.
    return std::string(engine) + " sent a message of more than " + std::to_string(kSocketMessageLimit >> 20) +
           " MiB, more than a dictation can hold";
}

std::string text_too_long_text(std::string_view engine) {
    // Shifting by 10 turns bytes into whole KiB, rounding down.
    return std::string(engine) + " sent more text than a dictation can hold (over " +
           std::to_string(kDictationTextLimit >> 10) + " KiB)";
}

}  // namespace mivo::dictation
