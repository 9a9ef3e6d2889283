// Command round trip over the browser bridge: a loopback WebSocket client calls early_take on the
// application (real dispatcher, command gate and browser shell) and waits for each answer; the same
// client then talks to a bare WebSocket echo server on loopback with the same message. Reports
// p50/p99 of both and their ratio.
//   app_bridge_bench [calls=5000]
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/app_builder.hpp"
#include "platform/shell/browser/browser_backend.hpp"
#include "src/app/dispatcher.hpp"
#include "src/app/early.hpp"
#include "src/app/quit_path.hpp"
#include "src/app/shell_commands.hpp"
#include "src/context/embedded/ui_files.hpp"
#include "src/context/policy/app_context.hpp"

#include <unistd.h>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
    double p50_us = 0, p99_us = 0;
};

Stats stats(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, std::size_t(q * double(us.size())))]; };
    return {at(0.50), at(0.99)};
}

// Sends `message` n times, waiting for one reply each; answers the per-call times in microseconds.
std::vector<double> round_trips(unsigned short port, const std::string& target, const std::optional<std::string>& token,
                                const std::string& message, int n) {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws.handshake("127.0.0.1:" + std::to_string(port), target);
    ws.text(true);
    if (token) ws.write(net::buffer("{\"token\":\"" + *token + "\"}"));
    std::vector<double> out;
    out.reserve(std::size_t(n));
    beast::flat_buffer buf;
    for (int i = 0; i < n + 200; ++i) {  // the first 200 warm up
        auto t0 = Clock::now();
        ws.write(net::buffer(message));
        buf.clear();
        ws.read(buf);
        auto t1 = Clock::now();
        if (i >= 200) out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    ws.close(websocket::close_code::normal);
    return out;
}

// A bare echo server on loopback: one connection, every text frame sent back.
class Echo {
public:
    Echo() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] {
            tcp::socket s(ioc_);
            acceptor_.accept(s);
            s.set_option(tcp::no_delay(true));
            websocket::stream<tcp::socket> ws(std::move(s));
            ws.accept();
            beast::flat_buffer buf;
            for (;;) {
                beast::error_code ec;
                buf.clear();
                ws.read(buf, ec);
                if (ec) return;
                ws.text(ws.got_text());
                ws.write(buf.data(), ec);
                if (ec) return;
            }
        });
    }
    ~Echo() { thread_.join(); }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
    using namespace mivo;

    // The application over the browser shell.
    std::mutex lock;
    std::string line;
    shell::BrowserOptions opts;
    // browser-shell.json goes to a private temporary folder, never the user's run-time folder.
    auto folder = std::filesystem::temp_directory_path() / ("mivo-bridge-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    opts.runtime_folder = folder;
    opts.announce = [&](std::string_view l) {
        std::lock_guard lk(lock);
        line = std::string(l);
    };
    auto backend = std::make_shared<shell::BrowserBackend>(opts);
    auto ctx = context::generate_app_context(ui::embedded_ui_files());
    if (!ctx) return 1;
    app::CommandRegistry registry;
    if (!app::register_shell_commands(registry)) return 1;
    auto pool = std::make_shared<app::TaskPool>(2);
    auto dispatcher = std::make_shared<app::Dispatcher>(std::move(registry), pool);
    shell::AppBuilder b;
    b.manage(std::make_shared<app::Early>());
    b.manage(std::make_shared<app::QuitPath>());
    b.invoke_handler(app::invoke_handler(dispatcher));
    b.command_gate(ctx->gate);
    shell::WindowConfig main;
    main.label = "main";
    b.window(main);
    auto built = b.build(backend);
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        return 1;
    }
    auto& application = **built;
    std::thread loop([&] { application.run(); });
    std::string token;
    for (int i = 0; i < 500 && token.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lk(lock);
        auto at = line.find("#token=");
        if (at != std::string::npos) token = line.substr(at + 7);
    }
    if (token.empty()) {
        std::fprintf(stderr, "no window line\n");
        return 1;
    }
    const std::string call = R"({"id":1,"cmd":"early_take","args":{"event":"mivo://opened"}})";
    auto app_us = round_trips(backend->port(), "/bridge?window=main", token, call, n);
    application.exit(0);
    loop.join();
    pool->stop();

    Echo echo;
    auto echo_us = round_trips(echo.port(), "/", std::nullopt, call, n);

    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    auto a = stats(app_us), e = stats(echo_us);
    std::printf("early_take over the bridge: p50 %.1f us, p99 %.1f us (%d calls)\n", a.p50_us, a.p99_us, n);
    std::printf("bare WebSocket echo:        p50 %.1f us, p99 %.1f us\n", e.p50_us, e.p99_us);
    std::printf("ratio bridge/echo:          p50 %.2f, p99 %.2f\n", a.p50_us / e.p50_us, a.p99_us / e.p99_us);
    return 0;
}
