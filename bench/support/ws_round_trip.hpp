// What the bridge benchmarks share: a timed WebSocket client on loopback (one text message out,
// one in), a bare echo server to compare the program's bridge against, round trips to both timed
// in turns, and the percentiles.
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

// A WebSocket client on loopback that times one round trip (one text message out, one in).
class TimedClient {
public:
    // Connects to ws://127.0.0.1:<port><target> with the page's Origin and sends `first` when
    // given (the bridge's token message, not timed).
    TimedClient(unsigned short port, const std::string& target, const std::optional<std::string>& first)
        : ws_(ioc_) {
        ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        ws_.next_layer().set_option(tcp::no_delay(true));
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        ws_.set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
        ws_.handshake("127.0.0.1:" + std::to_string(port), target);
        ws_.text(true);
        if (first) ws_.write(net::buffer(*first));
    }
    ~TimedClient() {
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
    }
    TimedClient(const TimedClient&) = delete;
    TimedClient& operator=(const TimedClient&) = delete;

    // Microseconds from sending msg to reading the answer.
    double round_trip(const std::string& msg) {
        const auto t0 = std::chrono::steady_clock::now();
        ws_.write(net::buffer(msg));
        buffer_.clear();
        ws_.read(buffer_);
        const auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double, std::micro>(t1 - t0).count();
    }

private:
    net::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
};

// The round trips of two servers timed in turns, one of each per step, so that both see the same
// load of the machine: `warmup + rounds` steps with message(i), of which the last `rounds` count.
struct TwoTimings {
    std::vector<double> a_us, b_us;
};
inline TwoTimings time_in_turns(TimedClient& a, TimedClient& b, const std::function<std::string(int)>& message,
                                int warmup, int rounds) {
    TwoTimings out;
    out.a_us.reserve(std::size_t(std::max(0, rounds)));
    out.b_us.reserve(std::size_t(std::max(0, rounds)));
    for (int i = 0; i < warmup + rounds; ++i) {
        const std::string msg = message(i);
        // Alternate which goes first, so neither always runs right after the other's wake.
        const bool a_first = i % 2 == 0;
        const double first = (a_first ? a : b).round_trip(msg);
        const double second = (a_first ? b : a).round_trip(msg);
        if (i < warmup) continue;
        out.a_us.push_back(a_first ? first : second);
        out.b_us.push_back(a_first ? second : first);
    }
    return out;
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
