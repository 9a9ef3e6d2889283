// Command round trip over the browser bridge: a loopback WebSocket client calls early_take on the
// application (real dispatcher, command gate and browser shell) and waits for each answer; in turns
// with it, a second client sends the same message to a bare WebSocket echo server on loopback. Reports
// p50/p99 of both and their ratio.
//   app_bridge_bench [calls=5000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ws_round_trip.hpp"
#include "bench/support/bench_args.hpp"
#include "platform/shell/app_builder.hpp"
#include "platform/shell/browser/browser_backend.hpp"
#include "app/command_lists.hpp"
#include "app/dispatcher.hpp"
#include "app/early_events.hpp"
#include "app/quit_path.hpp"
#include "app/shell_commands.hpp"
#include "app/context/embedded/ui_files.hpp"
#include "app/context/policy/app_context.hpp"

#include <unistd.h>

using mivo::bench::EchoServer;
using mivo::bench::percentiles;

int main(int argc, char** argv) {
    int n = 5000;
    mivo::bench::BenchArgs("app_bridge_bench [calls 100..10000000]")
        .positional("calls", n, 100, 10'000'000)
        .parse_or_exit(argc, argv);
    using namespace mivo;

    // The application over the browser shell.
    std::mutex lock;
    // Shared by two threads: the announce callback writes it and main polls it below, both under
    // `lock`.
    std::string line;
    shell::BrowserOptions opts;
    // browser-shell.json goes to a private temporary folder, never the user's run-time folder.
    auto folder = std::filesystem::temp_directory_path() / ("mivo-bridge-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // This replaces the folder's permissions with 0700, so other users can't read the
    // browser-shell.json written there.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    opts.runtime_folder = folder;
    opts.announce = [&](std::string_view l) {
        std::lock_guard lk(lock);
        line = std::string(l);
    };
    // The backend takes the options here, so the folder and the announce callback have to be set
    // before this line.
    auto backend = std::make_shared<shell::BrowserBackend>(opts);
    auto ctx = context::generate_app_context(ui::embedded_ui_files());
    if (!ctx) return 1;
    shell::CommandRegistry registry(app::command_table());
    if (!app::register_shell_commands(registry)) return 1;
    auto pool = std::make_shared<app::TaskPool>(2);
    // The registry is moved into the dispatcher, so every command body has to be registered before
    // this point.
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
    // run() holds its thread until the exit below, so it gets a thread of its own and main is free
    // to play the client.
    std::thread loop([&] { application.run(); });
    std::string token;
    // Up to 500 waits of 10 ms, about 5 s in all, for the announced line; the lock is taken after
    // the sleep, so the callback is not held up meanwhile.
    for (int i = 0; i < 500 && token.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lk(lock);
        // "#token=" is 7 characters long, so at + 7 is where the token begins; all the rest of the
        // line is taken as the token.
        auto at = line.find("#token=");
        if (at != std::string::npos) token = line.substr(at + 7);
    }
    if (token.empty()) {
        std::fprintf(stderr, "no window line\n");
        return 1;
    }
    const std::string call = R"({"id":1,"cmd":"early_take","args":{"event":"mivo://opened"}})";
    auto same_call = [&call](int) { return call; };
    // Sent by the bridge client alone; the echo client is given std::nullopt in its place.
    const std::string hello = "{\"token\":\"" + token + "\"}";
    std::vector<double> app_us, echo_us;
    {
        // Declared before the clients, so it is destroyed after them; all three are gone before
        // the application is told to exit.
        EchoServer echo;
        mivo::bench::TimedClient to_app(backend->port(), "/bridge?window=main", hello);
        mivo::bench::TimedClient to_echo(echo.port(), "/", std::nullopt);
        auto t = mivo::bench::time_in_turns(to_app, to_echo, same_call, 200, n);
        app_us = std::move(t.a_us);
        echo_us = std::move(t.b_us);
    }
    // Order matters: exit lets run() return, join waits for that, and only then is the pool
    // stopped, so the running loop never faces a stopped pool.
    application.exit(0);
    loop.join();
    pool->stop();

    std::error_code ec;
    // With an error_code the removal does not throw, so a leftover folder can't cost the run its
    // figures.
    std::filesystem::remove_all(folder, ec);
    auto a = percentiles(app_us), e = percentiles(echo_us);
    std::printf("early_take over the bridge: p50 %.1f us, p99 %.1f us (%d calls)\n", a.p50_us, a.p99_us, n);
    std::printf("bare WebSocket echo:        p50 %.1f us, p99 %.1f us\n", e.p50_us, e.p99_us);
    // A quotient of the two percentiles, not a percentile of per-call ratios: p50 of 120 us
    // against 40 us prints 3.00.
    std::printf("ratio bridge/echo:          p50 %.2f, p99 %.2f\n", a.p50_us / e.p50_us, a.p99_us / e.p99_us);
    return 0;
}
