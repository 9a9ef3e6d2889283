// Dictations delivered into xterm on a real X11 desktop, as the running program delivers them:
// Xvfb with openbox and a session bus, the delivery host chosen from the environment, xterm in front
// running `cat` on a raw terminal into a file, so that the file shows what xterm received.
//
//  1. 20 deliveries one after another on the machine as it is: the time from the delivery command
//     to the text in the file, p50 and p95. The peer beside it is xterm's own paste alone: the
//     bench owns the primary selection with the text and presses Shift+Insert itself, so that what
//     the program adds (finding the target, saving and setting both selections) shows.
//  2. 30 dictations beside as many busy loops as the cores this bench may use and a disk writer
//     that keeps flushing a file, each after the press's readings and 1 to 2.2 s of speech, the
//     delivery on a thread of its own: how many reached xterm (goal: all), each refusal's reason,
//     and release to text in the terminal, p50 and p95.
//
//   bench_terminal_delivery [--runs N] [--loops N]
//
// Needs Xvfb, openbox, dbus-daemon and xterm; says so and ends otherwise.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

// Ours first: Xlib defines Status as a macro.
#include "app/delivery_desktop.hpp"
#include "bench/support/bench_args.hpp"
#include "bench/support/busy_machine.hpp"
#include "dictation/delivery/deliver.hpp"
#include "dictation/delivery/focus_reading.hpp"
#include "platform/input/input.hpp"
#include "platform/input/linux/x11_input.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_clipboard_clients.hpp"
#include "tests/support/x_session.hpp"
#include "tests/support/xterm_cat.hpp"

namespace {

using namespace mivo;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Waits until the file that xterm's `cat` writes ends with the text (10 s at most).
bool received(const std::filesystem::path& out, const std::string& text) {
    const auto end = Steady::now() + 10s;
    while (Steady::now() < end) {
        if (test_support::read_all(out).ends_with(text)) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

struct Round {
    std::vector<double> delivered;  // ms from the command (the release) to the text in xterm
    std::map<std::string, int> refused;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 30;
    int loops = mivo::bench::allowed_cores();
    mivo::bench::BenchArgs("bench_terminal_delivery [--runs N 1..1000] [--loops N 0..1024]")
        .option("--runs", runs, 1, 1000)
        .option("--loops", loops, 0, 1024)
        .parse_or_exit(argc, argv);
    if (!test_support::have_xterm()) {
        std::puts("no xterm: nothing measured");
        return 0;
    }
    test_support::XServer server;
    if (server.display.empty()) {
        std::puts("no Xvfb: nothing measured");
        return 0;
    }
    setenv("DISPLAY", server.display.c_str(), 1);
    test_support::WindowManager wm;
    test_support::SessionBus bus;
    setenv("MIVO_PLATFORM", "linux", 1);
    test_support::TempDir tmp;
    auto layer = input::open_x11_input();
    auto host = app::delivery_host_from_environment(layer);
    host->data_folder = [&]() -> Result<std::filesystem::path> { return tmp.path(); };
    std::mutex restores_lock;
    std::vector<std::thread> restores;
    host->start_restore = [&](std::function<void()> work) {
        std::lock_guard g(restores_lock);
        restores.emplace_back(std::move(work));
    };
    auto join_restores = [&] {
        std::lock_guard g(restores_lock);
        for (auto& t : restores) t.join();
        restores.clear();
    };

    const auto out = tmp.path() / "received";
    int code = 0;
    {
        test_support::XtermCat term(out);
        bool ready = false;
        for (int i = 0; i < 200 && !ready; ++i) {
            auto app = dictation::foreground_app_exe(*host->desktop);
            ready = app && app->file_name == "xterm" && std::filesystem::exists(out);
            if (!ready) std::this_thread::sleep_for(50ms);
        }
        if (!ready) {
            std::puts("xterm did not come in front running cat: nothing measured");
            return 1;
        }
        int serial = 0;
        auto note = [&serial](Round& round, const records::Delivered& m) {
            if (m.outcome == records::DeliveredOutcome::Pasted) return true;
            ++round.refused[m.why.value_or("(no reason)")];
            std::printf("dictation %d went to the card: %s\n", serial, m.why.value_or("").c_str());
            return false;
        };

        // 1. The machine as it is, beside xterm's own paste of a selection the bench owns.
        Round quiet;
        std::vector<double> direct;
        for (int run = 0; run < 20; ++run) {
            const std::string plain = "plain " + std::to_string(run) + " ";
            {
                test_support::Owner selected(server.display, {{"UTF8_STRING", {"UTF8_STRING", plain}}}, "PRIMARY");
                const input::KeyStroke keys[] = {{0xA0, true}, {0x2D, true}, {0x2D, false}, {0xA0, false}};
                const auto t0 = Steady::now();
                if (layer->send_keys(keys) == 4 && received(out, plain))
                    direct.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
            }
            const std::string text = "git status " + std::to_string(serial) + " ";
            const std::string id = "18c9a2e8400-d" + std::to_string(++serial);
            const auto t0 = Steady::now();
            auto d = dictation::deliver_dictation(*host, {}, {id, text, text, "en", static_cast<std::uint64_t>(system_clock().wall_ms())}, tmp.path());
            if (note(quiet, d.measure) && received(out, text))
                quiet.delivered.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
            if (d.target) dictation::release_target(*host->desktop, *d.target);
            join_restores();
        }

        // 2. Beside busy loops on every core and a disk writer.
        Round busy;
        std::vector<std::thread> workers;
        {
            mivo::bench::BusyMachine machine;
            machine.add_loops(loops);
            machine.add_disk_writer(std::filesystem::temp_directory_path() /
                                    ("mivo-bench-terminal-disk-" + std::to_string(::getpid())));
            std::this_thread::sleep_for(2s);  // the load settles
            for (int run = 0; run < runs; ++run) {
                Clock& clock = host->clock_ref();
                workers.emplace_back([&] { (void)dictation::read_text_before_cursor(*host->desktop, clock, dictation::kBeforeCursorUnits); });
                workers.emplace_back([&] { (void)dictation::collect_window_texts(*host->desktop, clock, dictation::WindowLimits{}); });
                std::this_thread::sleep_for(std::chrono::milliseconds(1000 + (run % 5) * 300));
                const std::string text = "make test " + std::to_string(serial) + " ";
                const std::string id = "18c9a2e8400-d" + std::to_string(++serial);
                std::promise<records::Delivered> answered;
                auto measure = answered.get_future();
                const auto t0 = Steady::now();
                workers.emplace_back([&, text, id, answered = std::move(answered)]() mutable {
                    auto d = dictation::deliver_dictation(*host, {}, {id, text, text, "en", static_cast<std::uint64_t>(system_clock().wall_ms())}, tmp.path());
                    answered.set_value(d.measure);
                    if (d.target) dictation::release_target(*host->desktop, *d.target);
                });
                const bool pasted = note(busy, measure.get());
                const bool shown = pasted && received(out, text);
                if (pasted && !shown) std::printf("dictation %d: pasted, but the text did not reach xterm\n", serial);
                if (shown) busy.delivered.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
            }
            for (auto& t : workers) t.join();
            join_restores();
        }
        double load1 = 0;
        if (FILE* f = std::fopen("/proc/loadavg", "r")) {
            if (std::fscanf(f, "%lf", &load1) != 1) load1 = 0;
            std::fclose(f);
        }
        std::printf("deliveries into xterm: %zu of 20\n", quiet.delivered.size());
        std::printf("command to text in the terminal p50 %7.1f ms   p95 %7.1f ms\n", percentile(quiet.delivered, 0.5),
                    percentile(quiet.delivered, 0.95));
        std::printf("peer: xterm's own Shift+Insert  p50 %7.1f ms   p95 %7.1f ms\n", percentile(direct, 0.5),
                    percentile(direct, 0.95));
        std::printf("beside %d busy loops and a disk writer (load %.1f at the end):\n", loops, load1);
        std::printf("  in xterm                      %zu of %d   goal: all\n", busy.delivered.size(), runs);
        for (const auto& [why, n] : busy.refused) std::printf("    %2d x %s\n", n, why.c_str());
        std::printf("  release to text in xterm      p50 %7.1f ms   p95 %7.1f ms\n", percentile(busy.delivered, 0.5),
                    percentile(busy.delivered, 0.95));
        code = busy.delivered.size() == static_cast<std::size_t>(runs) ? 0 : 1;
    }
    (void)app::keep_clipboard_after_exit(*host);
    layer.reset();
    return code;
}
