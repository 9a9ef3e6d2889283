#include "tests/platform/shell/browser/bridge_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace test_bridge {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

void limit_time(tcp::socket& s, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Verb::get leaves the switch and shares the final return, so the function has a result on every
// path.
http::verb verb_of(Verb v) {
    switch (v) {
        case Verb::head: return http::verb::head;
        case Verb::post: return http::verb::post;
        case Verb::get: break;
    }
    return http::verb::get;
}

}  // namespace

// The context is declared first because the stream is built on it and has to be destroyed before
// it.
struct Client::Socket {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
};

Client::Client(unsigned short port) : port_(port), socket_(std::make_unique<Socket>()) {}
// Defined here, where Socket is complete, because the unique_ptr must be able to delete it.
Client::~Client() = default;

std::string Client::open(const Handshake& h) {
    auto& ws = socket_->ws;
    beast::error_code ec;
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
    if (ec) return ec.message();
    // Must follow the connect, which opens the socket; before that there is no handle to set
    // options on.
    limit_time(beast::get_lowest_layer(ws), 10);
    std::string host = h.host.empty() ? "127.0.0.1:" + std::to_string(port_) : h.host;
    auto origin = h.origin;
    // Beast calls this while it builds the upgrade request. The origin is captured by value
    // because the stream keeps the decorator after this call.
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        if (origin) req.set(http::field::origin, *origin);
    }));
    ws.handshake(host, h.target, ec);
    // An error whose message is empty becomes "failed", since an empty answer means that the
    // socket opened.
    return ec ? (ec.message().empty() ? "failed" : ec.message()) : "";
}

bool Client::send(const std::string& text) {
    beast::error_code ec;
    socket_->ws.text(true);
    socket_->ws.write(net::buffer(text), ec);
    return !ec;
}

bool Client::send_binary(const std::string& bytes) {
    beast::error_code ec;
    socket_->ws.binary(true);
    socket_->ws.write(net::buffer(bytes), ec);
    return !ec;
}

std::optional<std::string> Client::read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    socket_->ws.read(buffer, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
}

HttpAnswer get(unsigned short port, const std::string& target, std::string host, std::optional<std::string> origin,
               std::string accept_encoding, Verb verb) {
    net::io_context ioc;
    tcp::socket s(ioc);
    beast::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return {};
    limit_time(s, 10);
    http::request<http::empty_body> req(verb_of(verb), target, 11);
    req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
    if (origin) req.set(http::field::origin, *origin);
    if (!accept_encoding.empty()) req.set(http::field::accept_encoding, accept_encoding);
    req.keep_alive(false);
    http::write(s, req, ec);
    if (ec) return {};
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The answer to HEAD may state a Content-Length but carries no body. Without the skip the
    // parser would wait for bytes that do not come.
    parser.skip(verb == Verb::head);
    http::read(s, buffer, parser, ec);
    auto res = parser.release();
    if (ec && ec != http::error::end_of_stream) return {};
    HttpAnswer a;
    a.status = res.result_int();
    a.body = res.body();
    a.content_encoding = std::string(res[http::field::content_encoding]);
    a.content_type = std::string(res[http::field::content_type]);
    a.content_length = std::string(res[http::field::content_length]);
    return a;
}

}  // namespace test_bridge
