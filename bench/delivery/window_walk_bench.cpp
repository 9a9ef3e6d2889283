// The walk over the focused window's texts on a simulated desktop holding a generated tree of
// 5 000 elements (a window of 50 panes, each with labels, buttons and text fields), within the
// reading's budgets of 150 ms, 4 000 elements and 60 000 bytes. The peer is a plain breadth-first
// traversal of the same tree through the same layer without budgets or texts, so the ratio shows
// what the walk's rules cost over the layer's own questions.
#include <benchmark/benchmark.h>

#include <deque>

#include "core/runtime/clock.hpp"
#include "dictation/delivery/focus_reading.hpp"
#include "platform/desktop/sim/sim_desktop.hpp"

namespace {

using namespace mivo;
using desktop::ElementKind;
using El = desktop::SimDesktop::Element;

constexpr desktop::ElementId kWindow = 1;
constexpr desktop::ElementId kFocus = 100000;

// 1 window + 50 panes + 50 x 99 children = 5 001 elements; the focus is a field in pane 20.
void build(desktop::SimDesktop& desk, std::size_t text_bytes) {
    desk.add_element(kWindow, El{0, "Project Zadar - Notes", ElementKind::other});
    desktop::ElementId next = 2;
    for (int p = 0; p < 50; ++p) {
        const desktop::ElementId pane = next++;
        desk.add_element(pane, El{kWindow, "Pane " + std::to_string(p), ElementKind::other});
        for (int k = 0; k < 99; ++k) {
            const desktop::ElementId id = (p == 20 && k == 0) ? kFocus : next++;
            if (k % 10 == 0) {
                desk.add_element(id, El{pane, "Field", ElementKind::edit, false,
                                        std::string(text_bytes, 'a') + " Ana met Bob in Zadar", std::nullopt, 0});
            } else {
                desk.add_element(id, El{pane, (k % 2 ? "Button " : "Label with McDonald and ") + std::to_string(k),
                                        ElementKind::other});
            }
        }
    }
    desk.set_focused_element(desktop::FocusedElement{kFocus, "edit", true, false, false, false});
}

void BM_WindowWalk(benchmark::State& state) {
    desktop::SimDesktop desk;
    build(desk, static_cast<std::size_t>(state.range(0)));
    dictation::WindowTexts last;
    for (auto _ : state) {
        auto texts = dictation::collect_window_texts(desk, system_clock(), dictation::WindowLimits{});
        if (!texts) {
            state.SkipWithError("nothing read");
            return;
        }
        last = std::move(*texts);
        benchmark::DoNotOptimize(last);
    }
    std::size_t bytes = 0;
    for (const auto& t : last.texts) bytes += t.size();
    state.counters["nodes"] = static_cast<double>(last.nodes);
    state.counters["cut"] = last.cut ? 1 : 0;
    state.counters["bytes"] = static_cast<double>(bytes);
}
// Field texts of 20 bytes (the element budget cuts) and of 600 bytes (the byte budget cuts).
BENCHMARK(BM_WindowWalk)->Arg(20)->Arg(600)->Unit(benchmark::kMicrosecond);

void BM_PlainTraversalPeer(benchmark::State& state) {
    desktop::SimDesktop desk;
    build(desk, static_cast<std::size_t>(state.range(0)));
    std::size_t visited = 0;
    for (auto _ : state) {
        visited = 0;
        std::deque<desktop::ElementId> queue{kWindow};
        while (!queue.empty()) {
            auto node = desk.read_element(queue.front(), 100000);
            queue.pop_front();
            ++visited;
            if (node) queue.insert(queue.end(), node->children.begin(), node->children.end());
        }
        benchmark::DoNotOptimize(visited);
    }
    state.counters["nodes"] = static_cast<double>(visited);
}
BENCHMARK(BM_PlainTraversalPeer)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
