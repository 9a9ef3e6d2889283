// The simulated keyboard and mouse: events pushed by a test or played from the MIVO_SIM file on the
// clock, a physical-state table that follows them, hooks that can go deaf or be refused, a foreground
// window that can disappear or be elevated, and menu masks that come back to the hooks as injected keys.
#pragma once
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/runtime/clock.hpp"
#include "platform/input/input.hpp"

namespace mivo::input {

// One timed event of the simulated machine: a key or a mouse button going down or up.
struct TimedInput {
    double at = 0;  // seconds after the layer starts playing
    InputEvent event;
};

// Reads the key and mouse entries of a MIVO_SIM text's "events" list (other entries are left to the
// other layers): {"at":2.0,"key":"ctrl-right","down":true} or {"at":3.5,"mouse":"middle","down":false}.
Result<std::vector<TimedInput>> parse_sim_input(std::string_view json_text);
// The virtual key of a key name of the file ("ctrl-left", "win-right", "a", "space", ...).
std::optional<std::uint32_t> sim_key_code(std::string_view name);

class SimInput final : public InputLayer {
public:
    explicit SimInput(Clock& clock);
    ~SimInput() override;
    SimInput(const SimInput&) = delete;
    SimInput& operator=(const SimInput&) = delete;

    std::string name() const override { return "sim"; }
    Result<std::uint64_t> install_hooks(InputCallback callback) override;
    void remove_hooks(std::uint64_t hooks) override;
    ThreadMessage wait_message() override;
    void post_message(ThreadMessage message) override;
    std::uint64_t keys_down(std::span<const std::uint32_t> keys) override;
    // Every key and button the machine's side moves is a move, heard by a hook or not.
    bool on_keys_moved(std::function<void()> moved) override;
    std::optional<Elevation> foreground() override;
    bool send_menu_mask() override;
    std::size_t send_keys(std::span<const KeyStroke> strokes) override;

    // ---- the machine's side ----
    // A key goes down or up: the physical state changes, and every hook that hears gets the event.
    void key(std::uint32_t virtual_key, bool down, bool injected = false);
    // AltGr: the phantom left Ctrl, then the right Alt key.
    void altgr(bool down);
    void mouse(std::uint64_t button, bool down);
    void push(const InputEvent& e);
    // The hooks installed now stop hearing input (the physical state still follows it); hooks installed
    // later hear again.
    void deafen_hooks();
    // Installing hooks fails from now on (with `why`, as a refusal of that kind), or works again (nothing).
    void refuse_hooks(std::optional<std::string> why, HookRefusal kind = HookRefusal::refused);
    HookRefusal hook_refusal() const override;
    void set_foreground(std::optional<Elevation> fg);
    // Blocks until every pushed event has gone through the hooks' callbacks.
    void settle();
    int menu_masks() const;
    // Every stroke that send_keys took, in order.
    std::vector<KeyStroke> sent_keys() const;
    int live_hooks() const;
    // Plays timed events on the clock, from now, on a thread of its own.
    void play(std::vector<TimedInput> script);

private:
    struct Hook {
        InputCallback callback;
        bool deaf = false;
    };
    Clock& clock_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::deque<InputEvent> events_;
    std::deque<ThreadMessage> messages_;
    bool delivering_ = false;
    std::map<std::uint64_t, Hook> hooks_;
    std::uint64_t next_hook_ = 1;
    std::optional<std::string> refuse_;
    HookRefusal refusal_ = HookRefusal::refused;
    std::set<std::uint32_t> held_;
    std::optional<Elevation> foreground_ = Elevation::ordinary;
    int menu_masks_ = 0;
    std::vector<KeyStroke> sent_keys_;
    std::mutex moved_m_;  // held while moved_ runs
    std::function<void()> moved_;

    std::mutex play_m_;
    std::condition_variable play_cv_;
    bool stopping_ = false;
    std::thread player_;
};

// The simulated input of MIVO_SIM (no events when it is not set or has none) on the system clock.
std::shared_ptr<SimInput> sim_input_from_environment();

}  // namespace mivo::input
