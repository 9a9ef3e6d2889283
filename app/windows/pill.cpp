/*
 * Keeps the pill's window in step with whether it is wanted, sizes and places it, and feeds
 * pointer samples to a watch. The flags in state_ are guarded by lock_. Bringing a hidden window
 * back takes two steps: shown sends the page a reset event, and fresh, once called, shows the
 * window. The loss of the window is only flagged by window_gone, and the next shown, fresh or
 * pressed brings state_ up to date.
 */
#include "app/windows/pill.hpp"

#include <future>

#include "app/windows/geometry.hpp"

namespace mivo::app::windows {

shell::WindowConfig pill_window_config(double x, double y) {
    shell::WindowConfig c;
    c.label = std::string(kPillLabel);
    c.page = "pill.html";
    c.title = std::string(kWindowTitle);
    c.inner_size = shell::LogicalSize{kPillStartWidth, kPillStartHeight};
    c.position = shell::LogicalPosition{x, y};
    c.resizable = false;
    // Built hidden; create_window asks for it to be shown once the build has succeeded.
    c.visible = false;
    c.transparent = true;
    c.decorations = false;
    c.always_on_top = true;
    c.focused = false;
    c.focusable = false;
    c.visible_on_all_workspaces = true;
    c.skip_taskbar = true;
    c.shadow = false;
    c.accept_first_mouse = true;
    return c;
}

Pill::Pill(Clock& clock) : clock_(clock) {}

Pill::~Pill() {
    std::vector<std::unique_ptr<PointerWatch>> watches;
    {
        std::lock_guard lk(lock_);
        // The watches are taken out under the lock but destroyed after it is released: their
        // threads take the same lock in sample, so joining them while holding it could deadlock.
        watches.swap(watches_);
    }
    watches.clear();  // joins each watch's thread
}

PillState Pill::state() const {
    std::lock_guard lk(lock_);
    PillState s = state_;
    if (window_gone_.load()) s.visible = s.resetting = false;  // noted by the next call that changes it
    return s;
}

std::size_t Pill::watches() const {
    std::lock_guard lk(lock_);
    return watches_.size();
}

// Under the pill lock.
bool Pill::create_window(shell::App& app) {
    auto place = pill_position(app, kPillStartWidth, kPillStartHeight).value_or(Placement{});
    auto built = app.build_window(pill_window_config(place.x, place.y));
    if (!built) return false;
    shell::Window w = *built;
    (void)app.run_on_main([w] { (void)w.show(); });
    // One watch for every window the pill has: it reads the window by its label, whichever it is now.
    if (!watches_.empty()) return true;
    // The watch keeps `this` and a reference to `app`, so the App has to outlive it.
    watches_.push_back(std::make_unique<PointerWatch>(
        clock_, [this, &app] { return sample(app); },
        [&app](const PointerReport& r) { (void)app.emit_to(kPillLabel, kPillPointerEvent, r.payload()); },
        [&app](std::function<void()> poke) { return app.wake_on_motion(std::move(poke)); }));
    return true;
}

// Under the pill lock: what the samples read changed, so a watch asleep samples again.
void Pill::poke_watches() {
    for (auto& w : watches_) w->poke();
}

Result<bool> Pill::shown(shell::App& app, bool on) {
    std::lock_guard lk(lock_);
    note_window_gone();
    state_.wanted = on;
    poke_watches();
    auto window = app.window(kPillLabel);
    // A hidden window is not shown here: the page is asked to reset and fresh shows it later, so
    // true may come back while it is still out of sight.
    if (window && on) {
        if (!state_.visible) {
            state_.resetting = true;
            (void)app.emit_to(kPillLabel, kPillResetEvent, nullptr);
        }
        return true;
    }
    if (window) {
        (void)window->hide();
        // The reset is asked for at hiding too, and sampling stops until fresh clears the flag.
        state_.resetting = true;
        state_.visible = false;
        (void)app.emit_to(kPillLabel, kPillResetEvent, nullptr);
        return false;
    }
    if (!on) return false;
    // A newly built window needs no reset round and counts as visible at once.
    state_.visible = create_window(app);
    if (!state_.visible) return fail(std::string(kPillWouldNotBuild));
    return true;
}

void Pill::fresh(shell::App& app) {
    std::lock_guard lk(lock_);
    note_window_gone();
    // Cleared even when the pill is no longer wanted, but then the window stays hidden.
    state_.resetting = false;
    poke_watches();
    if (!state_.wanted) return;
    auto window = app.window(kPillLabel);
    if (!window) return;
    state_.visible = window->show().has_value();
}

// Sets an atomic and never waits for lock_, which another call may hold while it builds a window.
void Pill::window_gone() { window_gone_.store(true); }

// Under the pill lock.
void Pill::note_window_gone() {
    // Reads and clears the flag in one step, so a notice that comes in between is not lost.
    if (!window_gone_.exchange(false)) return;
    state_.visible = false;
    state_.resetting = false;
}

void Pill::pressed(shell::App& app) {
    // Does not wait for the lock: if another call holds it, the press is queued on the main thread
    // and tried again there.
    std::unique_lock lk(lock_, std::try_to_lock);
    if (!lk.owns_lock()) {
        (void)app.run_on_main([this, &app] { pressed(app); });
        return;
    }
    note_window_gone();
    if (!state_.wanted || app.window(kPillLabel)) return;
    state_.visible = create_window(app);
    poke_watches();
}

void Pill::size(shell::App& app, const std::string& label, double width, double height) {
    auto monitor = placement_monitor(app);
    if (!monitor) return;
    // The size is first held to the pill's own limits, then to the monitor; place and size are
    // worked out in logical pixels and converted with the monitor's scale at the end.
    auto wanted = pill_size_within(*monitor, clamp_pill_size(width, height));
    const Placement place = pill_place_on(*monitor, wanted.width, wanted.height);
    auto pos = physical_position(place.x, place.y, place.scale);
    auto inner = physical_size(wanted.width, wanted.height, place.scale);
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    shell::Window w(app, label);
    auto handed = app.run_on_main([w, pos, inner, done] {
        (void)w.set_bounds(pos, inner);
        done->set_value();
    });
    // Leaves the task as the only holder of the promise, so that dropping the task breaks it.
    done.reset();
    if (!handed) return;
    finished.wait();  // a task dropped unrun breaks the promise, which ends the wait too
}

PointerSample Pill::sample(shell::App& app) {
    PointerSample s;
    {
        // The lock covers only the flags and is released before the window is asked, so a slow
        // read holds up no other call.
        std::lock_guard lk(lock_);
        if (!state_.wanted || state_.resetting) return s;
    }
    auto window = app.window(kPillLabel);
    if (!window) return s;
    // One read of the pointer and the window together: this runs twenty times a second.
    auto got = window->pointer_over();
    if (!got) return s;
    s.available = true;
    s.cursor = got->cursor;
    s.rect_origin = got->origin;
    s.rect_size = got->size;
    // 96 dots per inch stand for a scale of 1, so a scale of 1.5 gives 144.
    s.dpi = got->scale_factor * 96.0;
    return s;
}

}  // namespace mivo::app::windows
