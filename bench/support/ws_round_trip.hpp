// What the bridge benchmarks share: a timed WebSocket client on loopback (one text message out,
// one in), a bare echo server to compare the program's bridge against, and the percentiles.
#pragma once
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mivo::bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct Percentiles {
    double p50_us = 0, p99_us = 0;
};

inline Percentiles percentiles(std::vector<double> us) {
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, std::size_t(q * double(us.size())))]; };
    return {at(0.50), at(0.99)};
}

// Connects to ws://127.0.0.1:<port><target> with the page's Origin, sends `first` when given (the
// bridge's token message, not timed), then times `warmup + rounds` round trips of message(i) and
// answers the last `rounds` of them in microseconds.
inline std::vector<double> time_round_trips(unsigned short port, const std::string& target,
                                            const std::optional<std::string>& first,
                                            const std::function<std::string(int)>& message, int warmup, int rounds) {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws.handshake("127.0.0.1:" + std::to_string(port), target);
    ws.text(true);
    if (first) ws.write(net::buffer(*first));
    std::vector<double> us;
    us.reserve(std::size_t(std::max(0, rounds)));
    beast::flat_buffer buffer;
    for (int i = 0; i < warmup + rounds; ++i) {
        const std::string msg = message(i);
        const auto t0 = std::chrono::steady_clock::now();
        ws.write(net::buffer(msg));
        buffer.clear();
        ws.read(buffer);
        const auto t1 = std::chrono::steady_clock::now();
        if (i >= warmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    return us;
}

// A bare echo server on loopback: one connection, every message written back as it came.
class EchoServer {
public:
    EchoServer() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] {
            tcp::socket s(ioc_);
            acceptor_.accept(s);
            s.set_option(tcp::no_delay(true));
            websocket::stream<tcp::socket> ws(std::move(s));
            ws.accept();
            beast::flat_buffer buffer;
            for (;;) {
                beast::error_code ec;
                buffer.clear();
                ws.read(buffer, ec);
                if (ec) return;
                ws.text(ws.got_text());
                ws.write(buffer.data(), ec);
                if (ec) return;
            }
        });
    }
    ~EchoServer() { thread_.join(); }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

}  // namespace mivo::bench
