// A loopback WebSocket/HTTP client for the browser shell's tests (blocking, with socket time limits).
#pragma once
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <string>

namespace test_bridge {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

inline void limit_time(tcp::socket& s, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct Handshake {
    std::string target;
    std::string host;                    // Host header; empty: the right one
    std::optional<std::string> origin;   // Origin header; absent: none
};

class Client {
public:
    explicit Client(unsigned short port) : port_(port), ws_(ioc_) {}

    // Answers the handshake's failure text, or "" when the socket opened.
    std::string open(const Handshake& h) {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
        if (ec) return ec.message();
        limit_time(beast::get_lowest_layer(ws_), 10);
        std::string host = h.host.empty() ? "127.0.0.1:" + std::to_string(port_) : h.host;
        auto origin = h.origin;
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (origin) req.set(http::field::origin, *origin);
        }));
        ws_.handshake(host, h.target, ec);
        return ec ? (ec.message().empty() ? "failed" : ec.message()) : "";
    }

    bool send(const std::string& text) {
        beast::error_code ec;
        ws_.text(true);
        ws_.write(net::buffer(text), ec);
        return !ec;
    }
    bool send_binary(const std::string& bytes) {
        beast::error_code ec;
        ws_.binary(true);
        ws_.write(net::buffer(bytes), ec);
        return !ec;
    }
    // The next text message, or nothing when the socket closed (or stayed quiet 10 s).
    std::optional<std::string> read() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return std::nullopt;
        return beast::buffers_to_string(buffer.data());
    }

private:
    unsigned short port_;
    net::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
};

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
    std::string content_encoding;
    std::string content_type;
    std::string content_length;
};

inline HttpAnswer get(unsigned short port, const std::string& target, std::string host = "",
                      std::optional<std::string> origin = std::nullopt, std::string accept_encoding = "",
                      http::verb verb = http::verb::get) {
    net::io_context ioc;
    tcp::socket s(ioc);
    beast::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return {};
    limit_time(s, 10);
    http::request<http::empty_body> req(verb, target, 11);
    req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
    if (origin) req.set(http::field::origin, *origin);
    if (!accept_encoding.empty()) req.set(http::field::accept_encoding, accept_encoding);
    req.keep_alive(false);
    http::write(s, req, ec);
    if (ec) return {};
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(verb == http::verb::head);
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
