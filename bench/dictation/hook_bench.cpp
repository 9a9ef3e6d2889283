// Time inside the key hook callback, and from a key event to the talk-event loop, on the simulated
// keyboard. The callback runs inside the desktop's input path, which gives global hooks a budget of a
// few milliseconds; both are printed as p50/p99 in microseconds with their share of a 1 ms budget.
// Run: bench_dictation_hooks [events]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "dictation/triggers/talk.hpp"
#include "platform/input/sim/sim_input.hpp"

namespace {

using namespace mivo;
using namespace mivo::dictation;
using namespace mivo::dictation::triggers;
using Steady = std::chrono::steady_clock;

double micros(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(const char* what, std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    const double p50 = v[v.size() / 2];
    const double p99 = v[v.size() * 99 / 100];
    std::printf("%-34s p50 %8.2f us  p99 %8.2f us  p99/1ms %.4f  (%zu events)\n", what, p50, p99, p99 / 1000.0, v.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t events = 100000;
    if (argc > 2 || (argc == 2 && (events = std::strtoull(argv[1], nullptr, 10)) == 0)) {
        std::fprintf(stderr, "usage: bench_dictation_hooks [events]\n");
        return 2;
    }
    input::SimInput sim(system_clock());
    TriggerSettings settings;
    KeyHooks hooks(sim, settings, system_clock());
    auto [tx, rx] = make_channel<TalkMessage>();
    auto sink = make_talk_sink(tx, system_clock(), [](Nanos, std::function<void()>) {});
    tx.reset();
    *hooks.sink.lock() = sink;

    // 1. Inside the callback: Ctrl and Win down and up, as the hook thread calls it.
    const input::InputEvent cycle[] = {
        {input::InputKind::key_down, vk::lcontrol, false, false, 0}, {input::InputKind::key_down, vk::lwin, false, false, 0},
        {input::InputKind::key_up, vk::lwin, false, false, 0},       {input::InputKind::key_up, vk::lcontrol, false, false, 0},
        {input::InputKind::key_down, 'A', false, false, 0},          {input::InputKind::key_up, 'A', false, false, 0},
    };
    std::vector<double> inside;
    inside.reserve(events);
    for (std::size_t i = 0; i < events; ++i) {
        const auto t0 = Steady::now();
        hooks.on_input(cycle[i % std::size(cycle)]);
        inside.push_back(micros(Steady::now() - t0));
        if (i % 1024 == 0)
            while (rx.try_recv()) {}
    }
    while (rx.try_recv()) {}
    report("hook callback (sim)", inside);

    // 2. Key event to the talk-event loop: the simulated machine's hook thread, the chord machine,
    // the sink, the channel and the receiving thread.
    auto l = KeyListener::start(hooks, sink);
    if (!l) {
        std::fprintf(stderr, "the hooks did not start: %s\n", l.error().c_str());
        return 1;
    }
    std::vector<double> to_loop;
    const std::size_t presses = std::min<std::size_t>(events / 10, 5000);
    for (std::size_t i = 0; i < presses; ++i) {
        const auto t0 = Steady::now();
        sim.key(vk::lcontrol, true);
        sim.key(vk::lwin, true);
        auto m = rx.recv();
        to_loop.push_back(micros(Steady::now() - t0));
        // Quick presses of one chord come as second presses (double taps): both start a press.
        if (!m || (m->event.kind != TalkKind::Press && m->event.kind != TalkKind::SecondPress)) {
            std::fprintf(stderr, "expected a press\n");
            return 1;
        }
        sim.key(vk::lwin, false);
        sim.key(vk::lcontrol, false);
        (void)rx.recv();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        while (rx.try_recv()) {}
    }
    (*l)->stop();
    report("key event -> talk loop (sim)", to_loop);
    return 0;
}
