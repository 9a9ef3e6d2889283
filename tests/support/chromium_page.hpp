// Chromium for the tests and benches that deliver into a web page: started in a process group of
// its own with its own profile (`--no-sandbox` only as root) and a free remote debugging port, and
// the page's script values read over that port (the DevTools protocol's Runtime.evaluate).
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/result.hpp"
#include "tests/support/quiet_group.hpp"


namespace mivo::test_support {

using namespace std::chrono_literals;

// Chromium in a process group of its own, with its own profile and a free debugging port.
struct Chromium {
    pid_t pid = -1;
    std::filesystem::path profile;
    // `app`: the page in a window of its own without the browser's toolbar (--app); `window_class`:
    // the class its windows say they belong to (X11's WM_CLASS), in place of "Chromium".
    Chromium(const std::filesystem::path& dir, const std::string& url, bool app = false, const std::string& window_class = {})
        : profile(dir / "profile") {
        std::vector<std::string> args{"chromium", "--user-data-dir=" + profile.string(), "--no-first-run",
                                      "--no-default-browser-check", "--password-store=basic", "--remote-debugging-port=0",
                                      app ? "--app=" + url : url};
        if (!window_class.empty()) args.insert(args.end() - 1, "--class=" + window_class);
        if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
        pid = spawn_quiet_group(std::move(args));
    }
    ~Chromium() {
        if (pid <= 0) return;
        ::kill(-pid, SIGTERM);
        for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // The debugging port, once Chromium wrote it into its profile.
    std::optional<int> port() const {
        for (int i = 0; i < 600; ++i) {
            std::ifstream in(profile / "DevToolsActivePort");
            int p = 0;
            if (in >> p && p > 0) return p;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
};

// The page's value of a script expression over the debugging port, or the failure.
namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline Result<nlohmann::json> evaluate(int port, const std::string& expression) {
    try {
        asio::io_context io;
        tcp::resolver resolver(io);
        const auto where = resolver.resolve("127.0.0.1", std::to_string(port));
        std::string socket_path;
        {
            beast::tcp_stream stream(io);
            stream.connect(where);
            beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/json/list", 11};
            req.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
            beast::http::write(stream, req);
            beast::flat_buffer buffer;
            beast::http::response<beast::http::string_body> res;
            beast::http::read(stream, buffer, res);
            for (const auto& target : nlohmann::json::parse(res.body()))
                if (target.value("type", "") == "page") {
                    const std::string url = target.value("webSocketDebuggerUrl", "");
                    const auto slash = url.find('/', url.find("//") + 2);
                    if (slash != std::string::npos) socket_path = url.substr(slash);
                    break;
                }
        }
        if (socket_path.empty()) return fail("no page to ask");
        beast::websocket::stream<tcp::socket> ws(io);
        asio::connect(ws.next_layer(), where);
        ws.handshake("127.0.0.1:" + std::to_string(port), socket_path);
        const nlohmann::json ask = {{"id", 1}, {"method", "Runtime.evaluate"},
                          {"params", {{"expression", expression}, {"returnByValue", true}}}};
        ws.write(asio::buffer(ask.dump()));
        for (;;) {
            beast::flat_buffer buffer;
            ws.read(buffer);
            const nlohmann::json answer = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
            if (answer.value("id", 0) != 1) continue;
            ws.close(beast::websocket::close_code::normal);
            return answer["result"]["result"].value("value", nlohmann::json());
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// Asks until the expression gives `expected`, within the time limit; the last answer.
inline nlohmann::json evaluate_until(int port, const std::string& expression, const nlohmann::json& expected,
                                     std::chrono::seconds limit = 30s) {
    nlohmann::json last;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto got = evaluate(port, expression)) {
            last = *got;
            if (last == expected) break;
        }
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

}  // namespace mivo::test_support
