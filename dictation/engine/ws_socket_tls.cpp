/*
 * Provides the TLS form of the web socket: Tls gives the shared Socket template its context and
 * its handshake step, and make_tls_socket prepares one socket for one host. The host name and the
 * certificate's name check are set before the socket is handed out, so both are in place when
 * secure_then starts the handshake.
 */
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "dictation/engine/ws_socket_impl.hpp"

namespace mivo::dictation {
namespace {

namespace ssl = boost::asio::ssl;

// The TLS context is made before the stream that uses it and goes after it.
struct Tls {
    Tls() : context(ssl::context::tls_client) {
        context.set_default_verify_paths();
        context.set_verify_mode(ssl::verify_peer);
    }
    std::tuple<boost::asio::io_context&, ssl::context&> next_args(boost::asio::io_context& ioc) {
        return {ioc, context};
    }
    template <class Stream, class Then>
    void secure_then(Stream& ws, Then&& then) {
        ws.next_layer().async_handshake(ssl::stream_base::client, std::forward<Then>(then));
    }
    ssl::context context;
};

using TlsSocket = socket_impl::Socket<boost::beast::ssl_stream<boost::beast::tcp_stream>, Tls>;

}  // namespace

Result<std::unique_ptr<WsSocket>> make_tls_socket(boost::asio::io_context& ioc, const std::string& host) {
    auto socket = std::make_unique<TlsSocket>(ioc);
    auto& tls = socket->ws().next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
        return fail("TLS error: the host name cannot be sent");
    // Chain verification alone would accept a valid certificate issued to another host; this
    // callback also matches it against the name.
    tls.set_verify_callback(ssl::host_name_verification(host));
    return std::unique_ptr<WsSocket>(std::move(socket));
}

}  // namespace mivo::dictation
