// The key hook threads over the simulated keyboard and mouse, on the virtual clock: hook events into
// the sink, the counters, deaf hooks and their reinstall, the watch cycles that recover missed presses
// and releases, and starts and stops that leave no thread behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "dictation/triggers/key_threads.hpp"
#include "platform/input/sim/sim_input.hpp"

namespace mivo::dictation::triggers {
namespace {

using namespace std::chrono_literals;
using K = TalkKind;

int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (auto* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// A joined thread can still be listed for a moment: join returns when the thread has let go of its
// memory, before the kernel has finished with it. So the checks give the list up to five seconds.
template <class Done>
void within_five_seconds(Done done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
}

// The count once it has fallen to `want`, or after five seconds whatever it is then.
int thread_count_settled(int want) {
    within_five_seconds([want] { return thread_count() == want; });
    return thread_count();
}

class KeyThreads : public ::testing::Test {
protected:
    void TearDown() override { listener.reset(); }

    void start() {
        auto l = KeyListener::start(hooks, make_sink());
        ASSERT_TRUE(l) << l.error();
        listener = std::move(*l);
    }
    std::shared_ptr<TalkSink> make_sink() {
        return std::make_shared<TalkSink>([this](const TalkEvent& e) {
            std::lock_guard g(m);
            got.push_back(e);
        });
    }
    std::vector<TalkEvent> take() {
        sim.settle();
        std::lock_guard g(m);
        return std::exchange(got, {});
    }
    // One watch cycle: the clock moves 100 ms and the watch thread finishes its look.
    void cycle() {
        const auto before = hooks.watch_cycles.load();
        ASSERT_TRUE(clock.await_waiters(1));
        clock.advance(kWatchCycle);
        for (int i = 0; i < 5000 && hooks.watch_cycles.load() == before; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_GT(hooks.watch_cycles.load(), before);
    }
    void keys(std::initializer_list<std::uint32_t> list, bool down) {
        for (auto k : list) sim.key(k, down);
        sim.settle();
    }

    VirtualClock clock;
    input::SimInput sim{clock};
    TriggerSettings settings;
    KeyHooks hooks{sim, settings, clock};
    std::unique_ptr<KeyListener> listener;
    std::mutex m;
    std::vector<TalkEvent> got;
};

TalkEvent unheard(std::uint8_t kind) {
    TalkEvent e = TalkEvent::of(K::Unheard);
    e.flag = kind;
    return e;
}

TEST_F(KeyThreads, HookEventsReachTheSinkAndTheCounters) {
    EXPECT_EQ(write_key_hook_counters(hooks.counters), R"({"ctrl":0,"win":0,"both":0,"unheard":0,"rehooked":0})");
    start();
    keys({vk::lcontrol, vk::lcontrol, vk::lwin}, true);  // a repeat counts nothing
    EXPECT_EQ(take(), std::vector<TalkEvent>{TalkEvent::keys(K::Press, kCtrlWin)});
    keys({vk::lwin}, false);
    EXPECT_EQ(take(), std::vector<TalkEvent>{TalkEvent::keys(K::Release, kCtrlWin)});
    keys({vk::lcontrol}, false);
    sim.key(vk::lcontrol, true, /*injected=*/true);
    sim.key(vk::lwin, true, /*injected=*/true);
    sim.key('A', true);
    EXPECT_EQ(take(), std::vector<TalkEvent>{TalkEvent::of(K::OtherKey)});
    // Middle, back and forward buttons reach the chord machine.
    settings.buttons = 1ull << 4;
    sim.mouse(4, true);
    sim.mouse(4, false);
    EXPECT_EQ(take(), (std::vector<TalkEvent>{TalkEvent::mouse(K::Press, 4), TalkEvent::mouse(K::Release, 4)}));
    EXPECT_EQ(write_key_hook_counters(hooks.counters), R"({"ctrl":1,"win":1,"both":1,"unheard":0,"rehooked":0})");
    // The menu mask comes back to the hook as injected keys and makes nothing.
    EXPECT_TRUE(sim.send_menu_mask());
    EXPECT_TRUE(take().empty());
    // The phantom Ctrl of AltGr does not count as a modifier key-down.
    sim.key(vk::lcontrol, false, true);
    hooks.last_modifier_down = kNoModifierDown;
    sim.altgr(true);
    sim.settle();
    EXPECT_NE(hooks.last_modifier_down.load(), kNoModifierDown);  // the right Alt key did
    sim.altgr(false);
    sim.settle();
    sim.push(input::InputEvent{input::InputKind::altgr_control, 0, false, true, 0});
    sim.settle();
    EXPECT_EQ(hooks.last_modifier_down.load(), kNoModifierDown);
}

TEST_F(KeyThreads, ADeafHookIsCaughtByTheWatchAndReinstalled) {
    struct Case {
        std::optional<input::Elevation> front;
        std::uint8_t kind;
        bool rehooks;
    };
    for (const auto& c : {Case{input::Elevation::ordinary, 0, true}, Case{input::Elevation::elevated, 1, false},
                          Case{std::nullopt, 2, true}}) {
        start();
        sim.set_foreground(c.front);
        sim.deafen_hooks();
        const auto rehooked = hooks.counters.rehooked.load();
        const auto unheard_before = hooks.counters.unheard.load();
        keys({vk::lcontrol, vk::lwin}, true);
        EXPECT_TRUE(take().empty());
        cycle();  // the first poll that sees the chord
        EXPECT_TRUE(take().empty());
        cycle();  // the second one: the press is reported after all
        EXPECT_EQ(take(), (std::vector<TalkEvent>{TalkEvent::keys(K::Press, kCtrlWin), unheard(c.kind)}));
        EXPECT_EQ(hooks.counters.unheard.load(), unheard_before + 1);
        for (int i = 0; i < 2000 && hooks.counters.rehooked.load() == rehooked && c.rehooks; ++i)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(hooks.counters.rehooked.load(), rehooked + (c.rehooks ? 1 : 0));
        EXPECT_EQ(sim.live_hooks(), c.rehooks ? 1 : 0);
        if (c.rehooks) {
            keys({vk::lwin}, false);  // the new hook hears the release
            EXPECT_EQ(take(), std::vector<TalkEvent>{TalkEvent::keys(K::Release, kCtrlWin)});
            keys({vk::lcontrol}, false);
        } else {
            keys({vk::lwin, vk::lcontrol}, false);
        }
        listener.reset();
        sim.set_foreground(input::Elevation::ordinary);
        take();
    }
}

TEST_F(KeyThreads, MissedReleasesEndAfterExactlyTwoCycles) {
    start();
    // Elevated foreground: the hook does not hear the key-ups.
    sim.set_foreground(input::Elevation::elevated);
    keys({vk::lcontrol, vk::lwin}, true);
    EXPECT_EQ(take(), std::vector<TalkEvent>{TalkEvent::keys(K::Press, kCtrlWin)});
    cycle();
    sim.deafen_hooks();
    keys({vk::lwin, vk::lcontrol}, false);
    cycle();
    EXPECT_TRUE(take().empty());
    cycle();
    EXPECT_EQ(take(), std::vector<TalkEvent>{TalkEvent::keys(K::ReleaseUnheard, kCtrlWin)});
    listener.reset();

    // Ordinary foreground: only once the last modifier key-down is 2 s old.
    sim.set_foreground(input::Elevation::ordinary);
    start();
    keys({vk::lcontrol, vk::lwin}, true);
    EXPECT_EQ(take(), std::vector<TalkEvent>{TalkEvent::keys(K::Press, kCtrlWin)});
    sim.deafen_hooks();
    keys({vk::lwin, vk::lcontrol}, false);
    for (int i = 0; i < 19; ++i) cycle();  // 1.9 s since the key-down
    EXPECT_TRUE(take().empty());
    cycle();  // 2.0 s: the second cycle that sees the keys up
    EXPECT_EQ(take(), std::vector<TalkEvent>{TalkEvent::keys(K::ReleaseUnheard, kCtrlWin)});
    listener.reset();

    // A mouse trigger whose button-up was missed.
    start();
    settings.buttons = 1ull << 3;
    sim.mouse(3, true);
    EXPECT_EQ(take(), std::vector<TalkEvent>{TalkEvent::mouse(K::Press, 3)});
    sim.deafen_hooks();
    sim.mouse(3, false);
    cycle();
    EXPECT_TRUE(take().empty());
    cycle();
    EXPECT_EQ(take(), std::vector<TalkEvent>{TalkEvent::mouse(K::ReleaseUnheard, 3)});
}

// While no key moves the watch sleeps, however long; a key that moves wakes it, and a chord the deaf
// hook missed is still found at its two looks.
TEST_F(KeyThreads, TheWatchSleepsWhileNoKeyMoves) {
    start();
    cycle();  // the first look finds nothing held, as the one before it
    const auto looked = hooks.watch_cycles.load();
    for (int i = 0; i < 50; ++i) {  // five seconds of the clock
        ASSERT_TRUE(clock.await_waiters(1));
        clock.advance(kWatchCycle);
        std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(hooks.watch_cycles.load(), looked);
    sim.deafen_hooks();
    keys({vk::lcontrol, vk::lwin}, true);
    cycle();  // a cycle after the move: the chord's first look
    EXPECT_TRUE(take().empty());
    cycle();
    EXPECT_EQ(take(), (std::vector<TalkEvent>{TalkEvent::keys(K::Press, kCtrlWin), unheard(0)}));
}

TEST_F(KeyThreads, ALostForegroundEndsThePressAndResetsTheState) {
    start();
    keys({vk::lcontrol, vk::lwin}, true);
    EXPECT_EQ(take(), std::vector<TalkEvent>{TalkEvent::keys(K::Press, kCtrlWin)});
    sim.set_foreground(std::nullopt);
    cycle();
    EXPECT_TRUE(take().empty());
    cycle();
    EXPECT_EQ(take(), std::vector<TalkEvent>{TalkEvent::of(K::ReleaseLost)});
    EXPECT_EQ(*hooks.state.lock(), ChordState{});
}

TEST_F(KeyThreads, StartsAndStopsLeaveNoThreadBehind) {
    // A sanitizer's own helper thread starts with the process's first new thread: let it start
    // before counting.
    long warm = 0;
    std::thread([&warm] { warm = static_cast<long>(::syscall(SYS_gettid)); }).join();
    const std::string warm_task = "/proc/self/task/" + std::to_string(warm);
    within_five_seconds([&warm_task] { return ::access(warm_task.c_str(), F_OK) != 0; });
    const int before = thread_count();
    sim.refuse_hooks("no display");
    auto refused = KeyListener::start(hooks, make_sink());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), hooks_refused_text(input::HookRefusal::refused));
    for (const auto& [kind, code] : {std::pair{input::HookRefusal::refused, "refused"},
                                     std::pair{input::HookRefusal::no_display, "no-display"},
                                     std::pair{input::HookRefusal::wayland, "wayland"}})
        EXPECT_EQ(hooks_refused_text(kind), std::string(kHooksRefused) + "|" + code);
    EXPECT_FALSE(*hooks.sink.lock());
    EXPECT_EQ(thread_count_settled(before), before);

    sim.refuse_hooks(std::nullopt);
    start();
    EXPECT_EQ(thread_count(), before + 2);
    // Starting again replaces the sink; stopping with a chord held delivers no release.
    keys({vk::lcontrol, vk::lwin}, true);
    take();
    listener.reset();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(*hooks.state.lock(), ChordState{});
    EXPECT_FALSE(*hooks.sink.lock());
    EXPECT_EQ(sim.live_hooks(), 0);
    EXPECT_EQ(thread_count_settled(before), before);
}

TEST(SimInputFile, KeyAndMouseEvents) {
    auto script = input::parse_sim_input(R"({"inputs":[],"events":[
        {"at":1.0,"device":"mic","event":"remove"},
        {"at":2.0,"key":"ctrl-right","down":true},
        {"at":2.5,"key":"altgr","down":true},
        {"at":3.0,"mouse":"back","down":false},
        {"at":3.5,"mouse":7,"down":true}]})");
    ASSERT_TRUE(script) << script.error();
    ASSERT_EQ(script->size(), 5u);
    EXPECT_EQ((*script)[0].event.kind, input::InputKind::key_down);
    EXPECT_EQ((*script)[0].event.key, 0xA3u);
    EXPECT_EQ((*script)[1].event.kind, input::InputKind::altgr_control);
    EXPECT_EQ((*script)[2].event.key, 0xA5u);
    EXPECT_EQ((*script)[3].event.kind, input::InputKind::mouse_up);
    EXPECT_EQ((*script)[3].event.button, 3u);
    EXPECT_EQ((*script)[4].event.button, 7u);
    for (const char* bad : {R"({"events":[{"at":1,"key":"hyper","down":true}]})",
                            R"({"events":[{"at":1,"key":"a"}]})", R"({"events":[{"at":-1,"key":"a","down":true}]})",
                            R"({"events":[{"at":1,"mouse":"left","down":true}]})"})
        EXPECT_FALSE(input::parse_sim_input(bad)) << bad;

    // Played on the clock: nothing before its time.
    VirtualClock clock;
    input::SimInput sim(clock);
    std::vector<input::InputEvent> heard;
    std::mutex m;
    std::thread hook([&] {
        auto id = sim.install_hooks([&](const input::InputEvent& e) {
            std::lock_guard g(m);
            heard.push_back(e);
        });
        ASSERT_TRUE(id);
        while (sim.wait_message() != input::ThreadMessage::quit) {}
        sim.remove_hooks(*id);
    });
    sim.play({{0.5, {input::InputKind::key_down, 0xA3, false, false, 0}}});
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(499ms);
    sim.settle();
    {
        std::lock_guard g(m);
        EXPECT_TRUE(heard.empty());
    }
    clock.advance(1ms);
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard g(m);
            if (!heard.empty()) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    sim.settle();
    {
        std::lock_guard g(m);
        ASSERT_EQ(heard.size(), 1u);
    }
    const std::uint32_t k = 0xA3;
    EXPECT_EQ(sim.keys_down(std::span(&k, 1)), 1u);
    sim.post_message(input::ThreadMessage::quit);
    hook.join();
}

}  // namespace
}  // namespace mivo::dictation::triggers
