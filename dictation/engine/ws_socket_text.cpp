/*
 * Turns the error codes of the socket into the texts shown for a failed connection. The checks run
 * from single codes to whole categories, and the first match returns, so their order decides the
 * wording.
 */
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>

#include "dictation/engine/ws_socket.hpp"

namespace mivo::dictation {

bool ws_message_too_big(const boost::system::error_code& ec) {
    namespace ws = boost::beast::websocket;
    return ec == ws::error::message_too_big || ec == ws::error::buffer_overflow;
}

std::string ws_error_text(const boost::system::error_code& ec, const std::optional<unsigned>& refused_status) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    namespace ws = boost::beast::websocket;
    if (ec == ws::error::closed) return "Connection closed normally";
    // Must stand before the category check below, which would also match this code. A 404 gives
    // "HTTP error: 404 Not Found"; without a status it falls through to the protocol error.
    if (ec == ws::error::upgrade_declined && refused_status)
        return "HTTP error: " + std::to_string(*refused_status) + " " +
               std::string(http::obsolete_reason(static_cast<http::status>(*refused_status)));
    // stream_truncated belongs to a different category from the other TLS errors, so it is tested
    // by itself.
    if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated)
        return "TLS error: " + ec.message();
    if (ec.category() == ws::make_error_code(ws::error::closed).category()) {
        if (ec == ws::error::buffer_overflow || ec == ws::error::message_too_big)
            return "Space limit exceeded: " + ec.message();
        return "WebSocket protocol error: " + ec.message();
    }
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
        return "HTTP format error: " + ec.message();
    // eof is not a system error and would otherwise end as a plain IO error.
    if (ec == asio::error::eof) return "WebSocket protocol error: Connection reset without closing handshake";
    if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category())
        return "IO error: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    return "IO error: " + ec.message();
}

}  // namespace mivo::dictation
