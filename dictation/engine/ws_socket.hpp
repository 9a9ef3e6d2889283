// The client WebSocket under a dictation stream, kept behind a small interface so that the
// WebSocket and TLS machinery is compiled once, in the socket's own files, and not with the session.
// Everything runs on the io_context the socket was made with; callbacks come from its handlers.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/result.hpp"

namespace mivo::dictation {

// The largest message a dictation's socket reads; a larger one ends the read with an error that
// `ws_message_too_big` recognises. A 300 s press makes some 3 000 words, whose tokens with their
// timings take a few hundred kilobytes at most in one answer.
inline constexpr std::size_t kSocketMessageLimit = std::size_t{1} << 20;

struct SocketEvent {
    enum class Kind { text, binary, error, ended } kind = Kind::text;
    std::string data;
    boost::system::error_code ec;
};

// The peer's close frame: code 0 when it gave none.
struct SocketCloseReason {
    std::uint16_t code = 0;
    std::string reason;
};

struct SocketTarget {
    std::string host;  // without brackets
    std::string port;
    std::string target;  // path and query
    std::optional<std::string> authorization;  // the Authorization header, when there is one
};

class WsSocket {
public:
    virtual ~WsSocket() = default;
    // Resolves, connects (with the TLS handshake on a secure socket) and upgrades. `done` gets the
    // failure, if any, and the status of a refused upgrade.
    virtual void connect(const SocketTarget& to,
                         std::function<void(boost::system::error_code, std::optional<unsigned>)> done) = 0;
    // Reads messages until the socket ends; each reaches `sink`.
    virtual void read_loop(std::function<void(SocketEvent)> sink) = 0;
    virtual void write(bool text, std::shared_ptr<std::string> data,
                       std::function<void(boost::system::error_code)> done) = 0;
    virtual void close(std::function<void(boost::system::error_code)> done) = 0;
    virtual SocketCloseReason reason() const = 0;
    // Cancels a connect under way and shuts the connection down; pending handlers then run.
    virtual void shutdown() = 0;
};

// A ws:// socket.
std::unique_ptr<WsSocket> make_plain_socket(boost::asio::io_context& ioc);
// A wss:// socket verifying the peer and `host` against the system's roots, with SNI.
Result<std::unique_ptr<WsSocket>> make_tls_socket(boost::asio::io_context& ioc, const std::string& host);

// Whether a read failed because the peer's message was larger than kSocketMessageLimit.
bool ws_message_too_big(const boost::system::error_code& ec);

// The client's text for a failure of the socket, in the words the pages know.
std::string ws_error_text(const boost::system::error_code& ec,
                          const std::optional<unsigned>& refused_status = std::nullopt);

}  // namespace mivo::dictation
