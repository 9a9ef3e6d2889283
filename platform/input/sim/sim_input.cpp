/*
 * Simulates a keyboard and mouse behind the layer interface, fed by direct calls or a timed
 * script. Input enters through push, which updates the held keys and queues the event;
 * wait_message takes events off the queue and runs the callbacks on its caller's thread. send_keys
 * and send_menu_mask queue injected events without touching the held keys. m_ guards the queues,
 * hooks and state, while moved_m_ and play_m_ guard the move listener and the script player.
 * parse_sim_input turns JSON text into the script that play runs.
 */
#include "platform/input/sim/sim_input.hpp"

#include <cstdlib>

#include "core/json/text_reader.hpp"
#include <algorithm>
#include "core/runtime/log.hpp"
#include "platform/sim_file/sim_file.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::input {
namespace {

struct KeyName {
    std::string_view name;
    std::uint32_t code;
};

// Letters and digits are left out, because sim_key_code computes them.
constexpr KeyName kKeyNames[] = {
    {"ctrl-left", 0xA2},  {"ctrl-right", 0xA3},  {"alt-left", 0xA4}, {"alt-right", 0xA5},
    {"shift-left", 0xA0}, {"shift-right", 0xA1}, {"win-left", 0x5B}, {"win-right", 0x5C},
    {"space", 0x20},      {"enter", 0x0D},       {"tab", 0x09},      {"escape", 0x1B},
    {"backspace", 0x08},
};

}  // namespace

std::optional<std::uint32_t> sim_key_code(std::string_view name) {
    for (const auto& k : kKeyNames)
        if (k.name == name) return k.code;
    if (name.size() == 1) {
        const char c = name[0];
        // Lower-case names give upper-case codes: "r" is 17 + 65 = 82, or 0x52. An upper-case name
        // is not recognised.
        if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 'A');
        if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c);
    }
    return std::nullopt;
}

Result<std::vector<TimedInput>> parse_sim_input(std::string_view text) {
    json::Value v;
    std::string error;
    if (!json::parse_value_text(text, v, error)) return fail("the simulated machine cannot be read: " + error);
    std::vector<TimedInput> out;
    // A text without "events" is an empty script, not an error.
    if (!v.is_object() || !v.contains("events")) return out;
    if (!v["events"].is_array()) return fail("the simulated machine: \"events\" is a list");
    for (const auto& e : v["events"]) {
        // Entries with neither "key" nor "mouse" are skipped, but a malformed key or mouse entry
        // fails the whole text.
        if (!e.is_object() || (!e.contains("key") && !e.contains("mouse"))) continue;
        if (!e.contains("at") || !e["at"].is_number() || !e.contains("down") || !e["down"].is_boolean())
            return fail("the simulated machine: a key or mouse event is {\"at\": seconds, \"key\" or \"mouse\": name, "
                        "\"down\": true or false}");
        TimedInput t;
        t.at = e["at"].get<double>();
        // Written as a negation so that NaN, for which every comparison is false, is rejected too.
        if (!(t.at >= 0)) return fail("the simulated machine: an event's \"at\" is not negative");
        const bool down = e["down"].get<bool>();
        if (e.contains("key")) {
            if (!e["key"].is_string()) return fail("the simulated machine: \"key\" is a key name");
            const auto name = e["key"].get<std::string>();
            if (name == "altgr") {
                // AltGr is the phantom left Ctrl and the right Alt key, in that order.
                TimedInput ctrl = t;
                // The copy keeps the same time, so an "altgr" press at 2.0 becomes two entries at
                // 2.0.
                ctrl.event = InputEvent{InputKind::altgr_control, 0, false, down, 0};
                out.push_back(ctrl);
                t.event = InputEvent{down ? InputKind::key_down : InputKind::key_up, 0xA5, false, false, 0};
            } else {
                auto code = sim_key_code(name);
                if (!code) return fail("the simulated machine: unknown key \"" + name + "\"");
                t.event = InputEvent{down ? InputKind::key_down : InputKind::key_up, *code, false, false, 0};
            }
        } else {
            std::uint64_t button = 0;
            if (e["mouse"].is_string()) {
                const auto name = e["mouse"].get<std::string>();
                if (name == "middle") button = 2;
                else if (name == "back") button = 3;
                else if (name == "forward") button = 4;
                else return fail("the simulated machine: unknown mouse button \"" + name + "\"");
            } else if (e["mouse"].is_number_unsigned()) {
                // A number is taken as the layer's own button code, where back is 3 and not X's 8.
                // Other values pass through, and push delivers them without recording a held
                // button.
                button = e["mouse"].get<std::uint64_t>();
            } else {
                return fail("the simulated machine: \"mouse\" is \"middle\", \"back\", \"forward\" or a button number");
            }
            t.event = InputEvent{down ? InputKind::mouse_down : InputKind::mouse_up, 0, false, false, button};
        }
        out.push_back(t);
    }
    return out;
}

SimInput::SimInput(Clock& clock) : clock_(clock) {}

// The flag is set under play_m_ so that the player cannot test it and then miss the wake-up. The
// join comes before the members go, since the player uses them.
SimInput::~SimInput() {
    {
        std::lock_guard g(play_m_);
        stopping_ = true;
    }
    play_cv_.notify_all();
    if (player_.joinable()) player_.join();
}

Result<std::uint64_t> SimInput::install_hooks(InputCallback callback) {
    std::lock_guard g(m_);
    // Refusal stops new hooks only; those already in hooks_ go on hearing.
    if (refuse_) return fail(*refuse_);
    const auto id = next_hook_++;
    hooks_[id] = Hook{std::move(callback), false};
    return id;
}

void SimInput::remove_hooks(std::uint64_t hooks) {
    std::lock_guard g(m_);
    hooks_.erase(hooks);
}

ThreadMessage SimInput::wait_message() {
    std::unique_lock lk(m_);
    for (;;) {
        // Messages go ahead of input, so a quit does not wait behind queued events.
        if (!messages_.empty()) {
            auto m = messages_.front();
            messages_.pop_front();
            return m;
        }
        if (!events_.empty()) {
            const InputEvent e = events_.front();
            events_.pop_front();
            // Callbacks are copied and run without m_, so they can call keys_down or send_keys on
            // this layer. A hook removed meanwhile may still hear this one event. With no
            // listening hook the event is dropped.
            std::vector<InputCallback> hearing;
            for (auto& [id, h] : hooks_)
                if (!h.deaf) hearing.push_back(h.callback);
            // Tells settle that an event already off the queue is still being handled.
            delivering_ = true;
            lk.unlock();
            for (auto& cb : hearing) cb(e);
            lk.lock();
            delivering_ = false;
            idle_cv_.notify_all();
            continue;
        }
        cv_.wait(lk, [&] { return !messages_.empty() || !events_.empty(); });
    }
}

void SimInput::post_message(ThreadMessage message) {
    {
        std::lock_guard g(m_);
        messages_.push_back(message);
    }
    cv_.notify_all();
}

// Answers from held_, which only push changes, so keys sent through send_keys do not show as down.
std::uint64_t SimInput::keys_down(std::span<const std::uint32_t> keys) {
    std::lock_guard g(m_);
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < keys.size() && i < 64; ++i)
        if (held_.count(keys[i])) out |= std::uint64_t{1} << i;
    return out;
}

std::optional<Elevation> SimInput::foreground() {
    std::lock_guard g(m_);
    return foreground_;
}

bool SimInput::send_menu_mask() {
    {
        std::lock_guard g(m_);
        ++menu_masks_;
        // Injected keys come back to the hooks like any other.
        events_.push_back(InputEvent{InputKind::key_down, 0xE8, true, false, 0});
        events_.push_back(InputEvent{InputKind::key_up, 0xE8, true, false, 0});
    }
    cv_.notify_all();
    return true;
}

// Takes every stroke, so the result is the full count. The strokes reach the hooks marked as
// injected, and moved_ is not called for them.
std::size_t SimInput::send_keys(std::span<const KeyStroke> strokes) {
    {
        std::lock_guard g(m_);
        for (const auto& k : strokes) {
            sent_keys_.push_back(k);
            events_.push_back(InputEvent{k.down ? InputKind::key_down : InputKind::key_up, k.key, true, false, 0});
        }
    }
    cv_.notify_all();
    return strokes.size();
}

std::vector<KeyStroke> SimInput::sent_keys() const {
    std::lock_guard g(m_);
    return sent_keys_;
}

void SimInput::push(const InputEvent& e) {
    {
        std::lock_guard g(m_);
        // Code 0 means nothing to record. altgr_control keeps it, so the phantom Ctrl of AltGr
        // does not show as a held left Ctrl.
        std::uint32_t code = 0;
        if (e.kind == InputKind::key_down || e.kind == InputKind::key_up) code = e.key;
        if (e.kind == InputKind::mouse_down || e.kind == InputKind::mouse_up) {
            if (e.button == 2) code = kMiddleButtonKey;
            if (e.button == 3) code = kBackButtonKey;
            if (e.button == 4) code = kForwardButtonKey;
        }
        if (code != 0) {
            if (e.kind == InputKind::key_down || e.kind == InputKind::mouse_down) held_.insert(code);
            else held_.erase(code);
        }
        // Queued under the same lock as the held_ change, so a callback that asks keys_down sees
        // this event's effect or a later state.
        events_.push_back(e);
    }
    cv_.notify_all();
    // m_ is released by now, so moved_ can query the layer. It must not call push or
    // on_keys_moved, which would lock moved_m_ again.
    std::lock_guard g(moved_m_);
    if (moved_) moved_();
}

bool SimInput::on_keys_moved(std::function<void()> moved) {
    std::lock_guard g(moved_m_);
    moved_ = std::move(moved);
    return true;
}

void SimInput::key(std::uint32_t virtual_key, bool down, bool injected) {
    push(InputEvent{down ? InputKind::key_down : InputKind::key_up, virtual_key, injected, false, 0});
}

void SimInput::altgr(bool down) {
    push(InputEvent{InputKind::altgr_control, 0, false, down, 0});
    key(0xA5, down);
}

void SimInput::mouse(std::uint64_t button, bool down) {
    push(InputEvent{down ? InputKind::mouse_down : InputKind::mouse_up, 0, false, false, button});
}

void SimInput::deafen_hooks() {
    std::lock_guard g(m_);
    // The flag is read at delivery, so events already queued go unheard as well.
    for (auto& [id, h] : hooks_) h.deaf = true;
}

void SimInput::refuse_hooks(std::optional<std::string> why, HookRefusal kind) {
    std::lock_guard g(m_);
    refuse_ = std::move(why);
    refusal_ = kind;
}

HookRefusal SimInput::hook_refusal() const {
    std::lock_guard g(m_);
    return refusal_;
}

void SimInput::set_foreground(std::optional<Elevation> fg) {
    std::lock_guard g(m_);
    foreground_ = fg;
}

// While hooks exist, another thread must be in wait_message to drain the queue. Called from a
// callback this would not return, as delivering_ stays set until the callbacks finish.
void SimInput::settle() {
    std::unique_lock lk(m_);
    idle_cv_.wait(lk, [&] { return (events_.empty() || hooks_.empty()) && !delivering_; });
}

int SimInput::menu_masks() const {
    std::lock_guard g(m_);
    return menu_masks_;
}

int SimInput::live_hooks() const {
    std::lock_guard g(m_);
    int n = 0;
    for (const auto& [id, h] : hooks_)
        if (!h.deaf) ++n;
    return n;
}

void SimInput::play(std::vector<TimedInput> script) {
    // A started player_ stays joinable until the destructor, so a second script is ignored.
    if (script.empty() || player_.joinable()) return;
    // Taken before the thread starts, so its start-up does not shift the script. Times count from
    // here: entries at 2.0 and 3.5 play 1.5 seconds apart.
    const Nanos start = clock_.awake();
    player_ = spawn_named("sim-input", [this, start, script = std::move(script)] {
        std::unique_lock lk(play_m_);
        // Entries are waited for in list order, so the script must be sorted by time; an early one
        // listed late would play late.
        for (const auto& t : script) {
            const auto at = Clock::deadline_after(start, std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(t.at)));
            clock_.wait_until(lk, play_cv_, at, [&] { return stopping_; });
            if (stopping_) return;
            // push can run moved_, so play_m_ is released and the destructor can set stopping_
            // meanwhile.
            lk.unlock();
            push(t.event);
            lk.lock();
        }
    });
}

std::shared_ptr<SimInput> sim_input_from_environment() {
    auto sim = std::make_shared<SimInput>(system_clock());
    auto text = sim_file::read_sim_file_from_environment();
    if (!text) {
        // What is wrong with the file itself is said once, whichever layer reads it first.
        sim_file::tell_sim_file_problem(text.error());
        return sim;
    }
    // A missing text, like a faulty one, still gives a usable layer, only without scripted events.
    if (!*text) return sim;
    auto script = parse_sim_input(**text);
    if (!script) {
        log_warning("input", script.error());
        return sim;
    }
    // Equal times must keep their order, or the two halves of AltGr could swap.
    std::stable_sort(script->begin(), script->end(), [](const TimedInput& a, const TimedInput& b) { return a.at < b.at; });
    sim->play(std::move(*script));
    return sim;
}

}  // namespace mivo::input
