// A dictation delivered into a GTK entry on a real X11 desktop, as the running program delivers
// one: Xvfb with openbox, a session bus with the accessibility bus, the delivery host chosen from
// the environment (the X11 clipboard, the XTest paste keys, the Linux desktop), 20 deliveries one
// after another. The figure is the time from the delivery command to the entry's own report of its
// new text; p50 and p95 over the runs. The peer beside it is the same entry taking its text straight
// from its input (no desktop in between), so that the machine's own speed shows.
//
// Needs Xvfb, openbox, dbus-daemon and the accessibility bus daemon; says so and ends otherwise.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

// Ours first: Xlib defines Status as a macro.
#include "app/delivery_desktop.hpp"
#include "bench/support/bench_args.hpp"
#include "dictation/delivery/deliver.hpp"
#include "platform/input/input.hpp"
#include "platform/input/linux/x11_input.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_session.hpp"

namespace {

using namespace mivo;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Waits for the entry's report of this text.
bool entry_shows(test_support::EntryApp& entry, const std::string& text) {
    while (auto line = entry.line(10s))
        if (*line == "text: " + text) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    mivo::bench::BenchArgs("bench_x11_delivery (no arguments)").parse_or_exit(argc, argv);
    test_support::XServer server;
    if (server.display.empty()) {
        std::puts("no Xvfb: nothing measured");
        return 0;
    }
    setenv("DISPLAY", server.display.c_str(), 1);
    pid_t wm = -1;
    {
        const char* argv[] = {"openbox", nullptr};
        if (posix_spawnp(&wm, "openbox", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) wm = -1;
    }
    test_support::SessionBus bus;
    if (bus.pid <= 0) {
        std::puts("no session bus: nothing measured");
        return 0;
    }
    unsetenv("AT_SPI_BUS_ADDRESS");
    unsetenv("NO_AT_BRIDGE");
    setenv("MIVO_PLATFORM", "linux", 1);
    std::this_thread::sleep_for(500ms);  // openbox takes the screen
    test_support::TempDir tmp;
    input::install_layer(input::open_x11_input());

    test_support::EntryApp entry(MIVO_ENTRY_APP, "", 0);
    auto xid = entry.line();
    if (!xid) {
        std::puts("the entry window did not show: nothing measured");
        return 1;
    }
    test_support::activate(server.display, static_cast<xcb_window_t>(std::stoul(*xid)));
    auto host = app::delivery_host_from_environment();
    host->data_folder = [&]() -> Result<std::filesystem::path> { return tmp.path(); };
    std::vector<std::thread> restores;
    host->start_restore = [&](std::function<void()> work) { restores.emplace_back(std::move(work)); };
    bool focused = false;
    for (int i = 0; i < 150 && !focused; ++i) {
        if (host->desktop->accessibility())
            if (auto element = host->desktop->focused_element()) {
                host->desktop->release(element->id);
                focused = true;
            }
        if (!focused) std::this_thread::sleep_for(100ms);
    }
    if (!focused) {
        std::puts("the entry never had the focus on the accessibility bus: nothing measured");
        return 1;
    }

    std::vector<double> delivered, direct;
    bool empty = true;  // the entry reports only a change of its text
    auto clear = [&] {
        if (empty) return true;
        empty = true;
        return entry.send("set ") && entry_shows(entry, "");
    };
    for (int run = 0; run < 20; ++run) {
        if (!clear()) return 1;
        // The peer: the entry takes a text from its input.
        const std::string plain = "plain text " + std::to_string(run);
        auto t0 = Steady::now();
        if (!entry.send("set " + plain) || !entry_shows(entry, plain)) return 1;
        direct.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
        empty = false;
        if (!clear()) return 1;

        const std::string text = "we met in paris " + std::to_string(run);
        const std::string id = "18c9a2e8400-d" + std::to_string(run + 1);
        t0 = Steady::now();
        auto d = dictation::deliver_dictation(*host, {}, id, text, text, "en",
                                              static_cast<std::uint64_t>(system_clock().wall_ms()), tmp.path());
        const bool shown = d.measure.outcome == records::DeliveredOutcome::Pasted && entry_shows(entry, text);
        empty = !shown;
        const double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
        if (d.target) dictation::release_target(*host->desktop, *d.target);
        if (!shown) {
            std::printf("run %d: the text did not reach the entry (%s)\n", run, d.measure.why.value_or("").c_str());
            continue;
        }
        delivered.push_back(ms);
        for (auto& t : restores) t.join();  // the person's clipboard is back before the next one
        restores.clear();
    }
    (void)app::keep_clipboard_after_exit(*host);
    input::install_layer(nullptr);
    if (wm > 0) {
        kill(wm, SIGTERM);
        waitpid(wm, nullptr, 0);
    }
    if (delivered.empty()) return 1;
    std::printf("deliveries into the GTK entry: %zu of 20\n", delivered.size());
    std::printf("command to text in the entry   p50 %7.1f ms   p95 %7.1f ms\n", percentile(delivered, 0.5),
                percentile(delivered, 0.95));
    std::printf("peer: the entry's own set      p50 %7.1f ms   p95 %7.1f ms\n", percentile(direct, 0.5),
                percentile(direct, 0.95));
    return 0;
}
