// Round trip of an echo command over the browser shell's bridge (socket -> event loop -> command
// -> answer by id -> socket), p50 and p99, and the ratio to a bare Beast WebSocket echo server
// measured by the same client in the same run, the two in turns. Usage: bench_shell_bridge [round trips]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ws_round_trip.hpp"
#include "bench/support/bench_args.hpp"
#include "platform/shell/app_builder.hpp"
#include "platform/shell/browser/browser_backend.hpp"

namespace {

using mivo::bench::EchoServer;
using mivo::bench::percentiles;

// The echo command's message for round trip i.
std::string echo_call(int i) {
    // The id and n are the same round number, and the text needs no escaping, so plain
    // concatenation gives valid JSON.
    return "{\"id\":" + std::to_string(i) + ",\"cmd\":\"echo\",\"args\":{\"n\":" + std::to_string(i) +
           ",\"text\":\"round trip\"}}";
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 20000;
    mivo::bench::BenchArgs("bench_shell_bridge [round-trips 100..10000000]")
        .positional("round-trips", rounds, 100, 10'000'000)
        .parse_or_exit(argc, argv);
    // One twentieth of the rounds, but at least 100: 20000 rounds give 1000, while 100 rounds
    // would give 5 and are raised to 100.
    int warmup = std::max(100, rounds / 20);

    // The process id in the name keeps runs at the same time out of each other's folder.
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
                         // Returning false tells the builder's caller that this handler did not
                         // take the command; echo answers first and then returns true.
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
    // The event loop gets its own thread because this one has to act as the client.
    std::thread loop([&] { app->run(); });
    while (!app->window("main")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string token;
    {
        std::ifstream in(dir / "app.mivo.desktop" / "browser-shell.json");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto at = text.find("\"token\":\"");
        // The searched text, from its opening quote to the quote before the value, is 9 characters
        // long, so at + 9 is the first of the token's 64.
        token = text.substr(at + 9, 64);
    }
    std::string hello = "{\"token\":\"" + token + "\"}";
    // Declared outside the block so the figures outlive it; the clients and the echo server are
    // gone before the app is told to exit.
    mivo::bench::Percentiles bridge, bare;
    {
        EchoServer echo;
        mivo::bench::TimedClient to_bridge(backend->port(), "/bridge?window=main", hello);
        // The bare server gets no hello, only the same echo_call messages as the bridge.
        mivo::bench::TimedClient to_echo(echo.port(), "/", std::nullopt);
        auto t = mivo::bench::time_in_turns(to_bridge, to_echo, echo_call, warmup, rounds);
        bridge = percentiles(std::move(t.a_us));
        bare = percentiles(std::move(t.b_us));
    }

    // Exit has to come before the join, which waits for run() to return. The folder is removed
    // only after that, when the loop no longer uses it.
    app->exit(0);
    loop.join();
    std::filesystem::remove_all(dir);

    std::printf("round trips: %d (after %d to warm up)\n", rounds, warmup);
    std::printf("bridge command echo : p50 %8.1f us   p99 %8.1f us\n", bridge.p50_us, bridge.p99_us);
    std::printf("bare Beast WS echo  : p50 %8.1f us   p99 %8.1f us\n", bare.p50_us, bare.p99_us);
    std::printf("ratio bridge / bare : p50 %8.2f      p99 %8.2f\n", bridge.p50_us / bare.p50_us, bridge.p99_us / bare.p99_us);
    return 0;
}
