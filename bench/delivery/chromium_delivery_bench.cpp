// Dictations delivered into a textarea of Chromium on a real X11 desktop, as the running program
// delivers them: Xvfb with openbox, a session bus with the accessibility bus and its switch off (a
// desktop's default), the program's start keeping that switch on for its run, then Chromium started
// on a page whose textarea has the focus. The textarea's value is read over Chromium's remote
// debugging port. With `--before 1` Chromium is started before the program's start instead, while
// the switch is off: it never joins the accessibility bus in that run, and every paste into it is
// proved by its own request for the text.
//
//  1. 10 deliveries one after another on the machine as it is: the time from the delivery command
//     to the text in the textarea, p50 and p95. The peer beside it is the page inserting the same
//     text at its caret itself (the editing command a paste ends in), asked and read back over the
//     debugging port, so that the browser's own speed and the reading's cost show.
//  2. 30 dictations beside as many busy loops as the cores this bench may use and a disk writer
//     that keeps flushing a file, each as the running program handles one: the press reads the
//     text before the cursor and the window's words, the person speaks for 1 to 2.2 s, and the
//     delivery runs on a thread of its own that then watches the field for corrections (the
//     learning pass). The figures are how many reached the textarea (goal: all of them), each
//     refusal's reason, and release to text in the field, p50 and p95.
//
//   bench_chromium_delivery [--runs N] [--loops N] [--before 0|1]
//
// Needs Xvfb, openbox, dbus-daemon, the accessibility bus daemon and chromium; says so and ends
// otherwise.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

// Ours first: Xlib defines Status as a macro.
#include "app/accessibility_for_run.hpp"
#include "app/delivery_desktop.hpp"
#include "bench/delivery/delivery_bench_support.hpp"
#include "bench/support/bench_args.hpp"
#include "bench/support/busy_machine.hpp"
#include "dictation/delivery/deliver.hpp"
#include "dictation/delivery/focus_reading.hpp"
#include "dictation/delivery/learning.hpp"
#include "platform/input/input.hpp"
#include "platform/input/linux/x11_input.hpp"
#include "tests/support/chromium_page.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_session.hpp"

namespace {

using namespace mivo;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using nlohmann::json;

// The textarea's value over the debugging port.
std::optional<std::string> field_value(int port) {
    auto got = test_support::evaluate(port, "document.getElementById('t').value");
    if (!got || !got->is_string()) return std::nullopt;
    return got->get<std::string>();
}

// Waits until the textarea holds `text`, looking every 5 ms, at most 10 s.
bool field_shows(int port, const std::string& text) {
    const auto end = Steady::now() + 10s;
    while (Steady::now() < end) {
        if (field_value(port) == text) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The page inserts the text at its caret itself (the editing command a paste ends in), asked over
// the debugging port; whether it did.
bool insert_in_page(int port, const std::string& text) {
    auto got = test_support::evaluate(port, "document.execCommand('insertText', false, " + json(text).dump() + ")");
    return got && *got == true;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 30;
    int loops = mivo::bench::allowed_cores();
    int before = 0;
    mivo::bench::BenchArgs("bench_chromium_delivery [--runs N 1..1000] [--loops N 0..1024] [--before 0|1]")
        .option("--runs", runs, 1, 1000)
        .option("--loops", loops, 0, 1024)
        .option("--before", before, 0, 1)
        .parse_or_exit(argc, argv);
    test_support::XServer server;
    if (server.display.empty()) {
        std::puts("no Xvfb: nothing measured");
        return 0;
    }
    setenv("DISPLAY", server.display.c_str(), 1);
    test_support::WindowManager wm;
    test_support::SessionBus bus;
    if (bus.pid <= 0) {
        std::puts("no session bus: nothing measured");
        return 0;
    }
    unsetenv("AT_SPI_BUS_ADDRESS");
    unsetenv("NO_AT_BRIDGE");
    setenv("MIVO_PLATFORM", "linux", 1);
    test_support::TempDir tmp;
    auto keys = input::open_x11_input();
    mivo::bench::Restores restores;
    auto host = mivo::bench::delivery_host_here(tmp.path(), keys, restores);
    {
        std::ofstream page(tmp.path() / "page.html");
        page << "<!doctype html><html><body><p>Notes</p><textarea id=\"t\" autofocus></textarea></body></html>";
    }
    const std::string page = "file://" + (tmp.path() / "page.html").string();
    // Chromium asks the switch once it is up: it is shown with its page before the program starts.
    std::optional<test_support::Chromium> early;
    if (before) {
        early.emplace(tmp.path(), page);
        const auto port = early->port();
        if (!port || test_support::evaluate_until(*port, "document.activeElement.id", "t") != "t") {
            std::puts("chromium did not show the page with its textarea in focus: nothing measured");
            return 1;
        }
    }
    app::keep_accessibility_on_for_run(*host);
    std::this_thread::sleep_for(2s);  // the switch is asked on a thread of its own

    int code = 0;
    {
        std::optional<test_support::Chromium> late;
        if (!before) late.emplace(tmp.path(), page);
        test_support::Chromium& browser = before ? *early : *late;
        const auto port = browser.port();
        if (!port || test_support::evaluate_until(*port, "document.activeElement.id", "t") != "t") {
            std::puts("chromium did not show the page with its textarea in focus: nothing measured");
            app::give_accessibility_back();
            return 1;
        }
        auto clear = [&] {
            return test_support::evaluate_until(*port, "document.getElementById('t').value = '', document.getElementById('t').value",
                                                "") == "";
        };
        int serial = 0;
        std::vector<std::thread> workers;

        // 1. The machine as it is, beside the browser's own insertion.
        mivo::bench::Round quiet;
        std::vector<double> direct;
        for (int run = 0; run < 10; ++run) {
            if (!clear()) return 1;
            const std::string plain = "plain text " + std::to_string(run);
            auto t0 = Steady::now();
            if (insert_in_page(*port, plain) && field_shows(*port, plain))
                direct.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
            if (!clear()) return 1;
            const std::string text = "we met in paris " + std::to_string(serial);
            const std::string id = "18c9a2e8400-d" + std::to_string(++serial);
            t0 = Steady::now();
            auto d = dictation::deliver_dictation(*host, {}, {id, text, text, "en", static_cast<std::uint64_t>(system_clock().wall_ms())}, tmp.path());
            if (quiet.note(serial, d.measure) && field_shows(*port, text))
                quiet.delivered.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
            if (d.target) dictation::release_target(*host->desktop, *d.target);
            restores.join();
        }

        // 2. Beside busy loops on every core and a disk writer.
        mivo::bench::Round busy;
        {
            mivo::bench::BusyMachine machine;
            machine.add_loops(loops);
            machine.add_disk_writer(std::filesystem::temp_directory_path() /
                                    ("mivo-bench-chromium-disk-" + std::to_string(::getpid())));
            std::this_thread::sleep_for(2s);  // the load settles
            for (int run = 0; run < runs; ++run) {
                if (!clear()) return 1;
                const std::string text = "we met in paris " + std::to_string(serial);
                const std::string id = "18c9a2e8400-d" + std::to_string(++serial);
                const auto [measure, t0] = mivo::bench::dictate_as_the_program(*host, workers, run, id, text, tmp.path());
                const bool pasted = busy.note(serial, measure);
                const bool shown = pasted && field_shows(*port, text);
                if (pasted && !shown) std::printf("dictation %d: pasted, but the text did not reach the textarea\n", serial);
                if (shown) busy.delivered.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
            }
            ++host->delivery_sequence;  // the last learning pass ends at its next look
            for (auto& t : workers) t.join();
            restores.join();
        }
        double load1 = 0;
        if (FILE* f = std::fopen("/proc/loadavg", "r")) {
            if (std::fscanf(f, "%lf", &load1) != 1) load1 = 0;
            std::fclose(f);
        }
        std::printf("Chromium started %s the program\n", before ? "before" : "after");
        std::printf("deliveries into Chromium's textarea: %zu of 10 (%d of them proved)\n", quiet.delivered.size(), quiet.proved);
        std::printf("command to text in the field   p50 %7.1f ms   p95 %7.1f ms\n", mivo::bench::percentile(quiet.delivered, 0.5),
                    mivo::bench::percentile(quiet.delivered, 0.95));
        std::printf("pasting (clipboard, keys%s)    p50 %7.1f ms   p95 %7.1f ms\n", before ? ", proof" : "",
                    mivo::bench::percentile(quiet.paste, 0.5), mivo::bench::percentile(quiet.paste, 0.95));
        std::printf("peer: the page's own insertion p50 %7.1f ms   p95 %7.1f ms\n", mivo::bench::percentile(direct, 0.5),
                    mivo::bench::percentile(direct, 0.95));
        std::printf("beside %d busy loops and a disk writer (load %.1f at the end):\n", loops, load1);
        std::printf("  in the textarea              %zu of %d   goal: all (%d of them proved)\n", busy.delivered.size(), runs,
                    busy.proved);
        for (const auto& [why, n] : busy.refused) std::printf("    %2d x %s\n", n, why.c_str());
        std::printf("  release to text in the field p50 %7.1f ms   p95 %7.1f ms\n", mivo::bench::percentile(busy.delivered, 0.5),
                    mivo::bench::percentile(busy.delivered, 0.95));
        std::printf("  finding the target           p50 %7.1f ms   p95 %7.1f ms\n", mivo::bench::percentile(busy.target, 0.5),
                    mivo::bench::percentile(busy.target, 0.95));
        // For a proved paste this ends with Chromium's second request for the text.
        std::printf("  pasting (clipboard, keys%s)  p50 %7.1f ms   p95 %7.1f ms   most %7.1f ms\n", before ? ", proof" : "",
                    mivo::bench::percentile(busy.paste, 0.5), mivo::bench::percentile(busy.paste, 0.95),
                    mivo::bench::percentile(busy.paste, 1.0));
        code = busy.delivered.size() == static_cast<std::size_t>(runs) ? 0 : 1;
    }
    early.reset();
    (void)app::keep_clipboard_after_exit(*host);
    app::give_accessibility_back();
    keys.reset();
    return code;
}
