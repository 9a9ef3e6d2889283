/*
 * Runs the input hooks on one thread and a recurring check on another, both feeding one sink. An
 * input goes from on_input through dispatch and the chord machine to the sink, while watch()
 * compares the ChordState this leaves behind with the physical keys and makes up for presses and
 * releases that never arrived. Both threads change that state under its lock and deliver presses
 * and releases while still holding it, which keeps their order. KeyListener::start brings up the
 * hook thread, then the watch, then the notice of key moves; stop() ends the watch before the hook
 * thread.
 */
#include "dictation/triggers/key_threads.hpp"

#include <array>
#include <future>

#include "core/runtime/log.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::dictation::triggers {
namespace {

// The physical modifiers in mask bit order.
constexpr std::array<std::uint32_t, 8> kModifierKeys{vk::lcontrol, vk::rcontrol, vk::lmenu, vk::rmenu,
                                                      vk::lshift,   vk::rshift,   vk::lwin,  vk::rwin};

bool times_modifier(std::uint32_t key) {
    return key == vk::shift || key == vk::control || key == vk::menu || key == vk::lwin || key == vk::rwin ||
           (key >= vk::lshift && key <= vk::rmenu);
}

bool is_win(std::uint32_t key) { return key == vk::lwin || key == vk::rwin; }
bool is_ctrl(std::uint32_t key) { return key == vk::lcontrol || key == vk::rcontrol || key == vk::control; }

std::uint32_t physical_mask(input::InputLayer& layer) {
    // Bit i of the answer belongs to entry i of kModifierKeys, so the result is a valid chord mask
    // only while that array follows the mask's bit order.
    return static_cast<std::uint32_t>(layer.keys_down(kModifierKeys));
}

}  // namespace

std::string hooks_refused_text(input::HookRefusal kind) {
    const std::string_view code = kind == input::HookRefusal::no_display ? "no-display"
                                  : kind == input::HookRefusal::wayland  ? "wayland"
                                                                         : "refused";
    return std::string(kHooksRefused) + "|" + std::string(code);
}

std::string write_key_hook_counters(const HookCounters& c) {
    return "{\"ctrl\":" + std::to_string(c.ctrl.load()) + ",\"win\":" + std::to_string(c.win.load()) +
           ",\"both\":" + std::to_string(c.both.load()) + ",\"unheard\":" + std::to_string(c.unheard.load()) +
           ",\"rehooked\":" + std::to_string(c.rehooked.load()) + "}";
}

std::uint64_t KeyHooks::now_ms() const {
    const auto d = clock.awake() - time_base;
    return d < Nanos{0} ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void KeyHooks::on_input(const input::InputEvent& e) {
    HookEvent h;
    switch (e.kind) {
        case input::InputKind::altgr_control:
            h = HookEvent{HookKind::AltGrControl, 0, false, e.down, 0};
            break;
        case input::InputKind::key_down:
            if (!e.injected && times_modifier(e.key)) last_modifier_down.store(now_ms());
            h = HookEvent{HookKind::KeyDown, e.key, e.injected, false, 0};
            break;
        case input::InputKind::key_up:
            // A modifier going up clears the time even if another is still down; the watch then
            // reads 0 ms elapsed and its two-second rule stays out of play until the next modifier
            // goes down.
            if (times_modifier(e.key)) last_modifier_down.store(kNoModifierDown);
            h = HookEvent{HookKind::KeyUp, e.key, e.injected, false, 0};
            break;
        case input::InputKind::mouse_down:
            h = HookEvent{HookKind::MouseDown, 0, false, false, e.button};
            break;
        case input::InputKind::mouse_up:
            h = HookEvent{HookKind::MouseUp, 0, false, false, e.button};
            break;
    }
    dispatch(h);
}

void KeyHooks::dispatch(const HookEvent& e) {
    auto st = state.lock();  // a poisoned lock is taken all the same
    if (e.kind == HookKind::KeyDown && !e.injected) {
        // The counting has to come before translate_hook_event, which updates the mask. A repeated
        // key-down finds its side already held and is not counted; Win going down while Ctrl is
        // held adds one to both win and both.
        const std::uint32_t held = st->mask;
        if (is_win(e.key) && (held & kWin) == 0) {
            counters.win.fetch_add(1);
            if (held & kCtrl) counters.both.fetch_add(1);
        } else if (is_ctrl(e.key) && (held & kCtrl) == 0) {
            counters.ctrl.fetch_add(1);
            if (held & kWin) counters.both.fetch_add(1);
        }
    }
    const auto events = translate_hook_event(e, *st, snapshot(settings));
    for (const auto& t : events) {
        auto s = sink.lock();
        // The sink runs under the state lock and the sink lock. It must not wait for a thread that
        // needs either, nor call KeyListener::stop(), which takes them and joins the calling
        // thread.
        if (*s) (**s)(t);
    }
}

Result<std::unique_ptr<KeyListener>> KeyListener::start(KeyHooks& hooks, std::shared_ptr<TalkSink> sink) {
    *hooks.state.lock() = ChordState{};
    *hooks.sink.lock() = std::move(sink);
    std::unique_ptr<KeyListener> l(new KeyListener(hooks));
    auto clear_sink = [&hooks] { hooks.sink.lock()->reset(); };

    auto report = std::make_shared<std::promise<std::optional<std::string>>>();
    auto reported = report->get_future();
    auto hook_thread = try_spawn_named("dictate-keys", [&hooks, report] {
        // Windows calls a low-level hook on the thread that installed it, through that thread's
        // message loop, so installing and waiting for messages must share this thread. The promise
        // carries the outcome back to start().
        auto pair = hooks.layer.install_hooks([&hooks](const input::InputEvent& e) { hooks.on_input(e); });
        if (!pair) {
            log_warning("dictation", "the key hooks could not be installed: " + pair.error());
            report->set_value(hooks_refused_text(hooks.layer.hook_refusal()));
            return;
        }
        report->set_value(std::nullopt);
        std::uint64_t current = *pair;
        while (hooks.layer.wait_message() != input::ThreadMessage::quit) {
            // Reinstall: a new pair first; the old one goes only when the new one stands.
            auto fresh = hooks.layer.install_hooks([&hooks](const input::InputEvent& e) { hooks.on_input(e); });
            // A failed reinstall keeps the old pair in place, and current still names the pair to
            // remove at the end.
            if (!fresh) continue;
            hooks.layer.remove_hooks(current);
            current = *fresh;
            hooks.counters.rehooked.fetch_add(1);
        }
        hooks.layer.remove_hooks(current);
    });
    if (!hook_thread) {
        clear_sink();
        return fail(hook_thread.error());
    }
    l->hook_thread_ = std::move(*hook_thread);
    if (auto failed = reported.get()) {
        // A refused start leaves no thread behind and no sink set.
        l->hook_thread_.join();
        clear_sink();
        return fail(*failed);
    }
    auto* raw = l.get();
    auto watch = try_spawn_named("dictate-keys-watch", [raw] { raw->watch(); });
    if (!watch) {
        // By now the hook thread is waiting for messages, so it has to be told to quit or the join
        // would not return.
        hooks.layer.post_message(input::ThreadMessage::quit);
        l->hook_thread_.join();
        clear_sink();
        return fail(watch.error());
    }
    l->watch_thread_ = std::move(*watch);
    // Until moves_known_ is set below, the watch keeps to its plain 100 ms cycle, so it cannot
    // fall asleep waiting for a notice that is not yet connected.
    const bool known = hooks.layer.on_keys_moved([raw] { raw->key_moved(); });
    {
        std::lock_guard g(l->wake_m_);
        l->moves_known_ = known;
    }
    return l;
}

void KeyListener::key_moved() {
    {
        std::lock_guard g(wake_m_);
        // Only the first move since the last look sets the time, so steady typing cannot put the
        // look off: moves at 0, 40 and 80 ms still lead to a look at 100 ms.
        if (!moved_) moved_at_ = hooks_.clock.awake();
        moved_ = true;
    }
    wake_cv_.notify_all();
}

bool KeyListener::wait_for_look(bool settled) {
    std::unique_lock lk(wake_m_);
    auto stopped = [this] { return !running_->load(); };
    if (settled && moves_known_) {
        hooks_.clock.wait_until(lk, wake_cv_, Nanos::max(), [&] { return stopped() || moved_; });
        if (stopped()) return false;
        // Further moves do not end this second wait; only the deadline or a stop does.
        hooks_.clock.wait_until(lk, wake_cv_, Clock::deadline_after(moved_at_, kWatchCycle), stopped);
    } else {
        hooks_.clock.wait_for(lk, wake_cv_, kWatchCycle, stopped);
    }
    moved_ = false;  // the look that follows sees every move before now
    return !stopped();
}

void KeyListener::stop() {
    if (!hook_thread_.joinable() && !watch_thread_.joinable()) return;
    hooks_.layer.on_keys_moved(nullptr);
    {
        std::lock_guard g(wake_m_);
        // The flag changes under wake_m_ so that a watch thread between testing its condition and
        // going to sleep cannot miss the wake-up.
        running_->store(false);
    }
    wake_cv_.notify_all();
    if (watch_thread_.joinable()) watch_thread_.join();
    // The sink goes before the hook thread is told to quit, so inputs still arriving in between
    // reach nobody.
    hooks_.sink.lock()->reset();
    if (hook_thread_.joinable()) {
        hooks_.layer.post_message(input::ThreadMessage::quit);
        hook_thread_.join();
    }
    *hooks_.state.lock() = ChordState{};
}

void KeyListener::deliver_watch(const TalkEvent& e) {
    auto s = hooks_.sink.lock();
    if (*s && running_->load()) (**s)(e);
}

input::Elevation KeyListener::foreground_elevation() {
    return hooks_.layer.foreground().value_or(input::Elevation::unknown);
}

void KeyListener::watch() {
    auto& layer = hooks_.layer;
    std::uint32_t prev_idle = 0;
    // The starting values stand for "still held", so a release is believed only after two looks in
    // a row show it. prev_idle works the other way round: starting at 0, it makes a missed press
    // wait for a second look too.
    std::uint32_t prev_press = ~std::uint32_t{0};
    bool prev_mouse_down = true;
    bool prev_absent = false;
    bool settled = false;  // the last look found no press held and the keys as the look before it
    for (;;) {
        if (!running_->load() || !wait_for_look(settled)) return;
        settled = false;
        const auto fg = layer.foreground();
        const bool absent = !fg.has_value();
        auto st = hooks_.state.lock();
        if (!st->active && !st->held_button) {
            const std::uint32_t physical = physical_mask(layer);
            const auto r = recheck_held_chord(*st, physical, prev_idle, snapshot(hooks_.settings));
            if (r.found) {
                // Delivered before the state is unlocked, so a release heard by the hook thread
                // cannot overtake this press.
                deliver_watch(TalkEvent::keys(TalkKind::Press, r.chord));
                st.unlock();
                hooks_.counters.unheard.fetch_add(1);
                const auto elevation = foreground_elevation();
                // Windows keeps input meant for an elevated window from the hooks of an ordinary
                // process, so new hooks would hear no more there.
                if (elevation != input::Elevation::elevated) layer.post_message(input::ThreadMessage::rehook);
                TalkEvent u = TalkEvent::of(TalkKind::Unheard);
                u.flag = static_cast<std::uint8_t>(elevation);
                deliver_watch(u);
            } else {
                st.unlock();
                // Equal masks count as settled even when keys are held: 0b0001 at two looks
                // running lets the watch sleep until something moves.
                settled = physical == prev_idle;
            }
            prev_idle = physical;
            prev_press = ~std::uint32_t{0};
            prev_mouse_down = true;
            prev_absent = absent;
            hooks_.watch_cycles.fetch_add(1);
            continue;
        }
        // A press is held.
        bool elevated_or_unknown = false;
        if (fg) elevated_or_unknown = *fg != input::Elevation::ordinary;
        const std::uint64_t last = hooks_.last_modifier_down.load();
        const std::uint64_t now = hooks_.now_ms();
        // A missing time, or one later than now, counts as 0; the unsigned subtraction would
        // otherwise wrap to a huge value and meet the two-second limit at once.
        const std::uint64_t elapsed = (last == kNoModifierDown || last > now) ? 0 : now - last;
        bool mouse_down = false;
        if (st->held_button && *st->held_button >= 2 && *st->held_button <= 4) {
            const std::uint32_t key = *st->held_button == 2 ? input::kMiddleButtonKey
                                      : *st->held_button == 3 ? input::kBackButtonKey
                                                              : input::kForwardButtonKey;
            mouse_down = (layer.keys_down(std::span(&key, 1)) & 1) != 0;
        }
        const std::uint32_t physical = physical_mask(layer);
        if (absent && prev_absent) {
            *st = ChordState{};
            deliver_watch(TalkEvent::of(TalkKind::ReleaseLost));
        } else if (st->active && (elevated_or_unknown || elapsed >= 2000) && !chord_holds(st->chord, physical) &&
                   !chord_holds(st->chord, prev_press)) {
            const std::uint32_t chord = st->chord;
            st->active = false;
            // Taking over the physical keys keeps modifiers already let go from lingering in the
            // mask and spoiling the next match.
            st->mask = physical;
            deliver_watch(TalkEvent::keys(TalkKind::ReleaseUnheard, chord));
        } else if (st->held_button && !mouse_down && !prev_mouse_down) {
            const std::uint64_t b = *st->held_button;
            st->held_button.reset();
            deliver_watch(TalkEvent::mouse(TalkKind::ReleaseUnheard, b));
        }
        st.unlock();
        prev_press = physical;
        prev_mouse_down = mouse_down;
        prev_absent = absent;
        // Looks during a press do not count towards finding a missed one; once it ends, the
        // recheck starts again from no keys.
        prev_idle = 0;
        hooks_.watch_cycles.fetch_add(1);
    }
}

}  // namespace mivo::dictation::triggers
