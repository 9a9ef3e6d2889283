// The key hook threads: "dictate-keys" holds the global key and mouse hooks and runs every input
// through the chord machine into the talk-event sink; "dictate-keys-watch" looks every 100 ms, compares
// what the hooks believe with the physical key state, recovers presses and releases that the hooks
// missed, and asks the hook thread to reinstall its hooks when they missed a held chord. Where the
// input layer tells when keys move, the watch sleeps once a look has found the keys as the look
// before and no press held: the next look comes 100 ms after the next key or button moves.
//
// Lock order: the hook state lock, then the sink lock (the sink takes its own locks after them).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/runtime/clock.hpp"
#include "core/runtime/guarded.hpp"
#include "core/runtime/result.hpp"
#include "dictation/triggers/chord_machine.hpp"
#include "platform/input/input.hpp"

namespace mivo::dictation::triggers {

inline constexpr Nanos kWatchCycle = std::chrono::milliseconds(100);
inline constexpr std::uint64_t kNoModifierDown = ~std::uint64_t{0};
// The text of a start whose hooks were refused.
inline constexpr std::string_view kHooksRefused = "Windows refused the keyboard or mouse hook";
// The failure of that start: the text, "|" and the kind of refusal ("refused", "no-display" or
// "wayland"), which the pages tell in a sentence of their own.
std::string hooks_refused_text(input::HookRefusal kind);

using TalkSink = std::function<void(const TalkEvent&)>;

struct HookCounters {
    std::atomic<std::uint64_t> ctrl{0}, win{0}, both{0}, unheard{0}, rehooked{0};
};
// The answer of dictate_keys_heard: {"ctrl","win","both","unheard","rehooked"}.
std::string write_key_hook_counters(const HookCounters& c);

// Everything the key threads share; the program keeps one for the whole run (key_hooks()), tests
// make their own.
struct KeyHooks {
    KeyHooks(input::InputLayer& layer, TriggerSettings& settings, Clock& clock)
        : layer(layer), settings(settings), clock(clock), time_base(clock.awake()) {}
    input::InputLayer& layer;
    TriggerSettings& settings;
    Clock& clock;
    Guarded<ChordState> state;
    Guarded<std::shared_ptr<TalkSink>> sink;
    std::atomic<std::uint64_t> last_modifier_down{kNoModifierDown};
    const Nanos time_base;
    HookCounters counters;
    std::atomic<std::uint64_t> watch_cycles{0};  // finished watch cycles, for tests and benchmarks

    std::uint64_t now_ms() const;
    // One input of the hooks: the modifier time, the counters, the chord machine and the sink.
    void on_input(const input::InputEvent& e);
    void dispatch(const HookEvent& e);
};

// Both threads, running; stopping (stop() or the end of the listener) waits for both.
class KeyListener {
public:
    static Result<std::unique_ptr<KeyListener>> start(KeyHooks& hooks, std::shared_ptr<TalkSink> sink);
    ~KeyListener() { stop(); }
    KeyListener(const KeyListener&) = delete;
    KeyListener& operator=(const KeyListener&) = delete;
    void stop();

private:
    explicit KeyListener(KeyHooks& hooks) : hooks_(hooks) {}
    void watch();
    // Waits for the next look: a cycle after the last one, or, `settled`, until a key has moved and
    // a cycle after that. False once the listener stops.
    bool wait_for_look(bool settled);
    void key_moved();
    void deliver_watch(const TalkEvent& e);
    input::Elevation foreground_elevation();

    KeyHooks& hooks_;
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
    std::mutex wake_m_;
    std::condition_variable wake_cv_;
    // Under wake_m_: the layer tells of moves; a key moved since the watch last began a look, and
    // when it first did.
    bool moves_known_ = false;
    bool moved_ = false;
    Nanos moved_at_{};
    std::thread hook_thread_;
    std::thread watch_thread_;
};

}  // namespace mivo::dictation::triggers
