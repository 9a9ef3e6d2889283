// Round trip of an echo command over the browser shell's bridge (socket -> event loop -> command
// -> answer by id -> socket), p50 and p99, and the ratio to a bare Beast WebSocket echo server
// measured by the same client in the same run. Usage: bench_shell_bridge [round trips]
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/app_builder.hpp"
#include "platform/shell/browser/browser_backend.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double p50_us = 0, p99_us = 0;
};

Figures figures(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, std::size_t(q * double(us.size())))]; };
    return {at(0.50), at(0.99)};
}

// The same client for both servers: one text message out, one in, timed.
std::vector<double> measure(unsigned short port, const std::string& target, const std::string* first, int warmup,
                            int rounds) {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws.set_option(websocket::stream_base::decorator([port](websocket::request_type& req) {
        req.set(beast::http::field::origin, "http://127.0.0.1:" + std::to_string(port));
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), target);
    ws.text(true);
    if (first) ws.write(net::buffer(*first));
    std::vector<double> us;
    us.reserve(std::size_t(rounds));
    beast::flat_buffer buffer;
    for (int i = 0; i < warmup + rounds; ++i) {
        std::string msg = "{\"id\":" + std::to_string(i) + ",\"cmd\":\"echo\",\"args\":{\"n\":" + std::to_string(i) +
                          ",\"text\":\"round trip\"}}";
        auto t0 = Clock::now();
        ws.write(net::buffer(msg));
        buffer.clear();
        ws.read(buffer);
        auto t1 = Clock::now();
        if (i >= warmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    return us;
}

// A bare echo server: one connection, each message written back as it came.
unsigned short start_echo(std::thread& t, net::io_context& ioc, tcp::acceptor& acceptor) {
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    unsigned short port = acceptor.local_endpoint().port();
    t = std::thread([&] {
        tcp::socket s(ioc);
        acceptor.accept(s);
        websocket::stream<tcp::socket> ws(std::move(s));
        ws.accept();
        beast::flat_buffer buffer;
        beast::error_code ec;
        for (;;) {
            buffer.clear();
            ws.read(buffer, ec);
            if (ec) return;
            ws.text(ws.got_text());
            ws.write(buffer.data(), ec);
            if (ec) return;
        }
    });
    return port;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    int warmup = std::max(100, rounds / 20);

    auto dir = std::filesystem::temp_directory_path() / ("mivo-bench-shell-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);

    mivo::shell::BrowserOptions o;
    o.runtime_folder = dir / "app.mivo.desktop";
    o.announce = [](std::string_view) {};
    auto backend = std::make_shared<mivo::shell::BrowserBackend>(o);
    mivo::shell::WindowConfig main;
    main.label = "main";
    auto built = mivo::shell::AppBuilder()
                     .window(main)
                     .invoke_handler([](mivo::shell::App&, mivo::shell::CommandCall& call) {
                         if (call.command != "echo") return false;
                         call.responder.ok(*call.json_args());
                         return true;
                     })
                     .build(backend);
    if (!built) {
        std::fprintf(stderr, "could not build the shell: %s\n", built.error().c_str());
        return 1;
    }
    auto app = std::move(*built);
    std::thread loop([&] { app->run(); });
    while (!app->window("main")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string token;
    {
        std::ifstream in(dir / "app.mivo.desktop" / "browser-shell.json");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto at = text.find("\"token\":\"");
        token = text.substr(at + 9, 64);
    }
    std::string hello = "{\"token\":\"" + token + "\"}";
    auto bridge = figures(measure(backend->port(), "/bridge?window=main", &hello, warmup, rounds));

    net::io_context ioc;
    tcp::acceptor acceptor(ioc);
    std::thread echo_thread;
    unsigned short echo_port = start_echo(echo_thread, ioc, acceptor);
    auto bare = figures(measure(echo_port, "/", nullptr, warmup, rounds));
    echo_thread.join();

    app->exit(0);
    loop.join();
    std::filesystem::remove_all(dir);

    std::printf("round trips: %d (after %d to warm up)\n", rounds, warmup);
    std::printf("bridge command echo : p50 %8.1f us   p99 %8.1f us\n", bridge.p50_us, bridge.p99_us);
    std::printf("bare Beast WS echo  : p50 %8.1f us   p99 %8.1f us\n", bare.p50_us, bare.p99_us);
    std::printf("ratio bridge / bare : p50 %8.2f      p99 %8.2f\n", bridge.p50_us / bare.p50_us, bridge.p99_us / bare.p99_us);
    return 0;
}
