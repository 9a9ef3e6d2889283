// A dictation delivered into a GTK entry on a real X11 desktop, as the running program delivers
// one: Xvfb with openbox, a session bus with the accessibility bus, the delivery host chosen from
// the environment (the X11 clipboard, the XTest paste keys, the Linux desktop).
//
//  1. 20 deliveries one after another on the machine as it is: the time from the delivery command
//     to the entry's own report of its new text, p50 and p95. The peer beside it is the same entry
//     taking its text straight from its input (no desktop in between), so that the machine's own
//     speed shows.
//  2. 30 dictations beside as many busy loops as the cores this bench may use and a disk writer
//     that keeps flushing a file, each as the running program handles one: the press reads the
//     text before the cursor and the window's words, the person speaks for 1 to 2.2 s, and the
//     delivery runs on a thread of its own that then watches the field for corrections (the
//     learning pass), while the next dictation begins. The figure is how many went to the card
//     instead of the entry, beside the goal (at most 1 of 30), with each refusal's reason, while a
//     watcher checks that the entry's window keeps the focus (_NET_ACTIVE_WINDOW and the X input
//     focus) the whole time.
//  3. The entry's application stalls for 1 s, as a starved application does on a busy machine,
//     while its window keeps the focus: 10 times just as the delivery asks for the target, and 10
//     times just before the paste checks that the focus is still there. The figure is how many of
//     these went to the card (goal: none; the application answers once it runs again).
//
//   bench_x11_delivery [--runs N] [--loops N]
//
// Needs Xvfb, openbox, dbus-daemon and the accessibility bus daemon; says so and ends otherwise.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

// Ours first: Xlib defines Status as a macro.
#include "app/delivery_desktop.hpp"
#include "bench/delivery/delivery_bench_support.hpp"
#include "bench/support/bench_args.hpp"
#include "bench/support/busy_machine.hpp"
#include "dictation/delivery/deliver.hpp"
#include "dictation/delivery/focus_reading.hpp"
#include "dictation/delivery/learning.hpp"
#include "platform/input/input.hpp"
#include "platform/input/linux/x11_input.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_session.hpp"

namespace {

using namespace mivo;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;


// Waits for the entry's report of this text.
bool entry_shows(test_support::EntryApp& entry, const std::string& text) {
    while (auto line = entry.line(10s))
        if (*line == "text: " + text) return true;
    return false;
}

// Looks at the window in front and the X input focus every 10 ms on a connection of its own, and
// counts the looks that found another window than the entry's.
class FocusWatch {
public:
    FocusWatch(const std::string& display, xcb_window_t window) : window_(window) {
        thread_ = std::thread([this, display] { watch(display); });
    }
    ~FocusWatch() {
        stop_ = true;
        thread_.join();
    }
    int looks() const { return looks_; }
    int elsewhere() const { return elsewhere_; }

private:
    void watch(const std::string& display) {
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return;
        }
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const xcb_atom_t active = test_support::intern(c, "_NET_ACTIVE_WINDOW");
        while (!stop_) {
            auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, root, active, XCB_ATOM_WINDOW, 0, 1), nullptr);
            const bool in_front = p && xcb_get_property_value_length(p) == 4 &&
                                  *static_cast<const xcb_window_t*>(xcb_get_property_value(p)) == window_;
            free(p);
            auto* f = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
            const bool focused = f && f->focus == window_;
            free(f);
            ++looks_;
            if (!in_front || !focused) ++elsewhere_;
            std::this_thread::sleep_for(10ms);
        }
        xcb_disconnect(c);
    }

    xcb_window_t window_;
    std::atomic<bool> stop_{false};
    std::atomic<int> looks_{0};
    std::atomic<int> elsewhere_{0};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 30;
    int loops = mivo::bench::allowed_cores();
    mivo::bench::BenchArgs("bench_x11_delivery [--runs N 1..1000] [--loops N 0..1024]")
        .option("--runs", runs, 1, 1000)
        .option("--loops", loops, 0, 1024)
        .parse_or_exit(argc, argv);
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
    auto keys = input::open_x11_input();

    test_support::EntryApp entry(MIVO_ENTRY_APP, "", 0);
    auto xid = entry.line();
    if (!xid) {
        std::puts("the entry window did not show: nothing measured");
        return 1;
    }
    const auto window = static_cast<xcb_window_t>(std::stoul(*xid));
    test_support::activate(server.display, window);
    mivo::bench::Restores restores;
    auto host = mivo::bench::delivery_host_here(tmp.path(), keys, restores);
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

    bool empty = true;  // the entry reports only a change of its text
    auto clear = [&] {
        if (empty) return true;
        empty = true;
        return entry.send("set ") && entry_shows(entry, "");
    };
    int serial = 0;
    // Joins the threads a dictation left running (learning passes, readings of a press, restores).
    std::vector<std::thread> workers;
    // One delivery into the entry on this thread, nothing watched after it; false when the entry
    // stopped answering.
    auto deliver_once = [&](mivo::bench::Round& round) {
        if (!clear()) return false;
        const std::string text = "we met in paris " + std::to_string(serial);
        const std::string id = "18c9a2e8400-d" + std::to_string(++serial);
        const auto t0 = Steady::now();
        auto d = dictation::deliver_dictation(*host, {}, {id, text, text, "en", static_cast<std::uint64_t>(system_clock().wall_ms())}, tmp.path());
        const bool pasted = round.note(serial, d.measure);
        const bool shown = pasted && entry_shows(entry, text);
        empty = !shown;
        const double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
        if (d.target) dictation::release_target(*host->desktop, *d.target);
        if (pasted && !shown) std::printf("delivery %d: pasted, but the text did not reach the entry\n", serial);
        if (shown) round.delivered.push_back(ms);
        restores.join();  // the person's clipboard is back before the next one
        return true;
    };
    // One dictation as the program handles it: the press's readings, the speech, and the delivery
    // task (delivery, then the learning pass) on a thread of its own that outlives this call.
    auto dictate_once = [&](mivo::bench::Round& round, int run) {
        if (!clear()) return false;
        const std::string text = "we met in paris " + std::to_string(serial);
        const std::string id = "18c9a2e8400-d" + std::to_string(++serial);
        const auto [measure, t0] = mivo::bench::dictate_as_the_program(*host, workers, run, id, text, tmp.path());
        const bool pasted = round.note(serial, measure);
        const bool shown = pasted && entry_shows(entry, text);
        empty = !shown;
        if (pasted && !shown) std::printf("dictation %d: pasted, but the text did not reach the entry\n", serial);
        if (shown) round.delivered.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
        return true;
    };

    // 1. The machine as it is.
    mivo::bench::Round quiet;
    std::vector<double> direct;
    for (int run = 0; run < 20; ++run) {
        if (!clear()) return 1;
        const std::string plain = "plain text " + std::to_string(run);
        const auto t0 = Steady::now();
        if (!entry.send("set " + plain) || !entry_shows(entry, plain)) return 1;
        direct.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
        empty = false;
        if (!deliver_once(quiet)) return 1;
    }

    // 2. Beside busy loops on every core and a disk writer.
    mivo::bench::Round busy;
    int looks = 0, elsewhere = 0;
    {
        mivo::bench::BusyMachine machine;
        machine.add_loops(loops);
        machine.add_disk_writer(std::filesystem::temp_directory_path() /
                                ("mivo-bench-delivery-disk-" + std::to_string(::getpid())));
        std::this_thread::sleep_for(2s);  // the load settles
        FocusWatch watch(server.display, window);
        for (int run = 0; run < runs; ++run)
            if (!dictate_once(busy, run)) return 1;
        looks = watch.looks();
        elsewhere = watch.elsewhere();
        ++host->delivery_sequence;  // the last learning pass ends at its next look, as after a later delivery
        for (auto& t : workers) t.join();
        restores.join();
    }
    // 3. A stalled application, its window in front with the focus all along.
    auto stall = [&](std::vector<std::thread>& waking) {
        ::kill(entry.pid, SIGSTOP);
        waking.emplace_back([pid = entry.pid] {
            std::this_thread::sleep_for(1s);
            ::kill(pid, SIGCONT);
        });
    };
    mivo::bench::Round stalled_target, stalled_check;
    for (int run = 0; run < 10; ++run) {
        std::vector<std::thread> waking;
        if (!clear()) return 1;
        const std::string text = "we met in paris " + std::to_string(serial);
        const std::string id = "18c9a2e8400-d" + std::to_string(++serial);
        stall(waking);
        auto d = dictation::deliver_dictation(*host, {}, {id, text, text, "en", static_cast<std::uint64_t>(system_clock().wall_ms())}, tmp.path());
        for (auto& t : waking) t.join();
        const bool pasted = stalled_target.note(serial, d.measure);
        empty = !(pasted && entry_shows(entry, text));
        if (d.target) dictation::release_target(*host->desktop, *d.target);
        restores.join();
    }
    for (int run = 0; run < 10; ++run) {
        std::vector<std::thread> waking;
        if (!clear()) return 1;
        const std::string text = "we met in paris " + std::to_string(serial++);
        auto target = dictation::focused_text_target(*host->desktop, host->clock_ref(),
                                                     dictation::foreground_app_exe(*host->desktop));
        records::Delivered m;
        if (!target) {
            m.why = target.error();
        } else {
            stall(waking);
            auto env = host->paste_env();
            auto pasted = dictation::paste_text(env, text, *target);
            if (pasted) m.outcome = records::DeliveredOutcome::Pasted;
            else m.why = pasted.error();
            dictation::release_target(*host->desktop, *target);
        }
        for (auto& t : waking) t.join();
        empty = !(stalled_check.note(serial, m) && entry_shows(entry, text));
        restores.join();
    }

    double load1 = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load1) != 1) load1 = 0;
        std::fclose(f);
    }

    (void)app::keep_clipboard_after_exit(*host);
    keys.reset();
    if (wm > 0) {
        kill(wm, SIGTERM);
        waitpid(wm, nullptr, 0);
    }
    std::printf("deliveries into the GTK entry: %zu of 20\n", quiet.delivered.size());
    std::printf("command to text in the entry   p50 %7.1f ms   p95 %7.1f ms\n", mivo::bench::percentile(quiet.delivered, 0.5),
                mivo::bench::percentile(quiet.delivered, 0.95));
    std::printf("peer: the entry's own set      p50 %7.1f ms   p95 %7.1f ms\n", mivo::bench::percentile(direct, 0.5),
                mivo::bench::percentile(direct, 0.95));
    std::printf("beside %d busy loops and a disk writer (load %.1f at the end):\n", loops, load1);
    std::printf("  refused (sent to the card)   %d of %d   goal: at most 1 of 30\n", busy.refusals, runs);
    for (const auto& [why, n] : busy.refused) std::printf("    %2d x %s\n", n, why.c_str());
    std::printf("  the entry's window kept the focus: %s (%d of %d looks found another window)\n",
                elsewhere == 0 ? "yes" : "no", elsewhere, looks);
    std::printf("  release to text in the entry p50 %7.1f ms   p95 %7.1f ms\n", mivo::bench::percentile(busy.delivered, 0.5),
                mivo::bench::percentile(busy.delivered, 0.95));
    std::printf("  finding the target (targetMs) p50 %6.1f ms   p95 %7.1f ms\n", mivo::bench::percentile(busy.target, 0.5),
                mivo::bench::percentile(busy.target, 0.95));
    std::printf("the entry's application stalled for 1 s, its window in front with the focus:\n");
    std::printf("  as the target is asked        refused %d of 10   goal: none\n", stalled_target.refusals);
    for (const auto& [why, n] : stalled_target.refused) std::printf("    %2d x %s\n", n, why.c_str());
    std::printf("  as the paste checks the focus refused %d of 10   goal: none\n", stalled_check.refusals);
    for (const auto& [why, n] : stalled_check.refused) std::printf("    %2d x %s\n", n, why.c_str());
    return 0;
}
