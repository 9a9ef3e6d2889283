/*
 * Plays a window system in memory: windows live in windows_, and the caller acts as page and user
 * through the call, page_emit and user_ methods. A page's call goes through send to the host with
 * a responder, and its answer lands in answers_ under the call's id, where answer and wait_answer
 * look for it. Events and scripts that the host sends to pages are recorded per label and not run.
 * start must come first, since it supplies the host; the records sit behind lock_, while windows_
 * has a lock of its own.
 */
#include "platform/shell/sim/sim_backend.hpp"

namespace mivo::shell {

std::uint64_t SimBackend::send(const std::string& label, const std::string& command,
                               std::variant<nlohmann::json, Bytes> args) {
    std::uint64_t id;
    BackendHost* host;
    {
        std::lock_guard lk(lock_);
        id = next_id_++;
        // Copied so that the host can be called with the lock free: the responder takes lock_
        // itself, and a host may answer before page_call returns.
        host = host_;
    }
    CommandCall call;
    call.window = label;
    call.command = command;
    call.args = std::move(args);
    call.id = id;
    // The responder holds a plain pointer to this backend, which must therefore outlive any answer
    // still to come.
    call.responder = Responder(command, [this, id](Answer a) {
        // The simulated page reads a record's text, as a page would, so that tests can look into it.
        if (a.kind == Answer::Kind::json_text) a.value = nlohmann::json::parse(a.text, nullptr, false);
        // Notified under the lock: a waiter that has its answer may destroy the backend as soon as
        // the lock is free.
        std::lock_guard lk(lock_);
        // emplace does not overwrite: should an id be answered twice, the first answer stays.
        answers_.emplace(id, std::move(a));
        answered_.notify_all();
    });
    // Without a host the call is still answered, with a failure, so a waiter need not sit out its
    // limit.
    if (host) host->page_call(std::move(call));
    else call.responder.fail("the shell has not started");
    return id;
}

std::uint64_t SimBackend::call(const std::string& label, const std::string& command, nlohmann::json args) {
    return send(label, command, std::move(args));
}

std::uint64_t SimBackend::call_bytes(const std::string& label, const std::string& command, Bytes args) {
    return send(label, command, std::move(args));
}

// Hands out a copy and leaves the answer in place, so the same id can be asked for again.
std::optional<Answer> SimBackend::answer(std::uint64_t id) const {
    std::lock_guard lk(lock_);
    auto it = answers_.find(id);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
}

std::optional<Answer> SimBackend::wait_answer(std::uint64_t id, std::chrono::milliseconds limit) const {
    std::unique_lock lk(lock_);
    // The condition is tested before sleeping, so an answer that came earlier returns at once. The
    // wait also ends at the limit, hence the second lookup.
    answered_.wait_for(lk, limit, [&] { return answers_.count(id) > 0; });
    auto it = answers_.find(id);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
}

std::vector<SimEvent> SimBackend::events(const std::string& label) const {
    std::lock_guard lk(lock_);
    auto it = events_.find(label);
    return it == events_.end() ? std::vector<SimEvent>{} : it->second;
}

void SimBackend::clear_events() {
    std::lock_guard lk(lock_);
    events_.clear();
}

void SimBackend::page_emit(const std::string& label, std::string event, nlohmann::json payload,
                           std::optional<std::string> to) {
    BackendHost* host;
    {
        std::lock_guard lk(lock_);
        host = host_;
    }
    if (host && windows_.has(label)) host->page_emit(label, std::move(event), std::move(payload), std::move(to));
}

// Only passes on the wish to close; the window stays listed until it is removed by another call.
void SimBackend::user_close(const std::string& label) {
    if (host_ && windows_.has(label)) host_->window_event(label, WindowEvent::close_requested());
}

void SimBackend::destroyed_from_outside(const std::string& label) {
    // Removed before the event goes out, so a host that looks while handling it finds the window
    // gone. An unknown label, or a second call, sends nothing.
    if (!windows_.remove(label)) return;
    if (host_) host_->window_event(label, WindowEvent::destroyed());
}

void SimBackend::user_focus(const std::string& label, bool gained) {
    // Going through op makes the window that had the focus report its loss first, and keeps a
    // window that cannot take the focus silent.
    if (gained) (void)windows_.op(label, WindowOp::focus);
    else if (host_ && windows_.has(label)) host_->window_event(label, WindowEvent::focus(false));
}

// Motion is signalled even when the label is unknown or the place is unchanged.
void SimBackend::user_move(const std::string& label, PhysicalPosition position) {
    (void)windows_.set_position(label, position);
    moved();
}

void SimBackend::user_resize(const std::string& label, PhysicalSize size) {
    (void)windows_.set_size(label, size);
    moved();
}

// Plugin scripts come before the window's own; for an unknown label they are all there is.
std::vector<std::string> SimBackend::init_scripts(const std::string& label) const {
    std::vector<std::string> out;
    {
        std::lock_guard lk(lock_);
        out = plugin_scripts_;
    }
    if (auto c = windows_.config(label))
        out.insert(out.end(), c->init_scripts.begin(), c->init_scripts.end());
    return out;
}

std::vector<std::string> SimBackend::evals(const std::string& label) const {
    std::lock_guard lk(lock_);
    auto it = evals_.find(label);
    return it == evals_.end() ? std::vector<std::string>{} : it->second;
}

std::optional<WindowConfig> SimBackend::window_config(const std::string& label) const {
    return windows_.config(label);
}

void SimBackend::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lk(lock_);
    monitors_ = std::move(monitors);
}

void SimBackend::set_cursor(std::optional<PhysicalPosition> cursor) {
    {
        std::lock_guard lk(lock_);
        cursor_ = cursor;
    }
    moved();
}

// Holds one callback for one use: the next motion takes it, and a new registration before that
// replaces it.
bool SimBackend::wake_on_motion(std::function<void()> poke) {
    std::lock_guard lk(lock_);
    motion_poke_ = std::move(poke);
    return true;
}

void SimBackend::moved() {
    std::function<void()> poke;
    {
        std::lock_guard lk(lock_);
        // Swapping with an empty function clears the registration under the lock, so two motions
        // at once cannot both run it. It is called after the lock is free and may thus register
        // itself again.
        poke.swap(motion_poke_);
    }
    if (poke) poke();
}

void SimBackend::set_frame_extents(std::optional<FrameExtents> extents) {
    std::lock_guard lk(lock_);
    frame_ = extents;
}

// Sets the count and does not add to it: after 2, the next two builds fail and the third goes
// through.
void SimBackend::fail_next_builds(int n) {
    std::lock_guard lk(lock_);
    failing_builds_ = n;
}

std::vector<std::vector<std::string>> SimBackend::relaunches() const {
    std::lock_guard lk(lock_);
    return relaunches_;
}

bool SimBackend::started() const {
    std::lock_guard lk(lock_);
    return started_;
}

bool SimBackend::stopped() const {
    std::lock_guard lk(lock_);
    return stopped_;
}

Status SimBackend::start(BackendHost& host, std::vector<std::string> plugin_scripts) {
    {
        std::lock_guard lk(lock_);
        // A second start leaves the first host and scripts in place. stop does not clear this
        // flag, so a stopped backend cannot be started again.
        if (started_) return fail("the simulated shell has started already");
        started_ = true;
        host_ = &host;
        plugin_scripts_ = std::move(plugin_scripts);
    }
    windows_.attach(&host);
    return {};
}

void SimBackend::stop() {
    std::lock_guard lk(lock_);
    stopped_ = true;
}

// Takes lock_ itself, so it must not be called with the lock held; build_window closes its own
// locked block first.
double SimBackend::scale_for(const WindowConfig& config) const {
    // The window opens on the monitor that holds its position, else on the primary one.
    std::lock_guard lk(lock_);
    if (monitors_.empty()) return 1.0;
    if (config.position) {
        // The position is logical and the monitors are in physical pixels, so each is tested with
        // its own factor and the first match wins. Take a monitor 1920 wide at scale 1 and beside
        // it, from 1920 on, one 3840 wide at scale 2: x 2000 misses the first, becomes 4000 for
        // the second and lies within 1920 to 5760. Right and bottom edges do not belong to a
        // monitor.
        for (auto& m : monitors_) {
            double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
            double x = config.position->x * s, y = config.position->y * s;
            if (x >= m.position.x && y >= m.position.y && x < double(m.position.x) + m.size.width &&
                y < double(m.position.y) + m.size.height)
                return s;
        }
    }
    // The first monitor in the list stands for the primary one.
    return monitors_.front().scale_factor > 0 ? monitors_.front().scale_factor : 1.0;
}

Status SimBackend::build_window(const WindowConfig& config) {
    {
        std::lock_guard lk(lock_);
        if (failing_builds_ > 0) {
            --failing_builds_;
            return fail("the window would not build");
        }
    }
    return windows_.add(config, scale_for(config));
}

bool SimBackend::has_window(std::string_view label) const { return windows_.has(label); }
std::vector<std::string> SimBackend::window_labels() const { return windows_.labels(); }
Status SimBackend::destroy_window(std::string_view label) { return windows_.remove(label); }
Status SimBackend::change_window(std::string_view label, const WindowChange& change) {
    auto done = windows_.change(label, change);
    // A window that moves or changes size can end up under a resting pointer, so this counts as
    // motion too.
    moved();
    return done;
}
Result<WindowReading> SimBackend::read_window(std::string_view label) const { return windows_.read(label); }

Status SimBackend::eval(std::string_view label, std::string_view script) {
    if (!windows_.has(label)) return fail("the window " + std::string(label) + " no longer exists");
    std::lock_guard lk(lock_);
    evals_[std::string(label)].emplace_back(script);
    return {};
}

void SimBackend::deliver_event(std::span<const std::string> labels, std::string_view event,
                               std::string_view payload_json) {
    // Parsed once for all labels. Text that is not JSON gives a discarded value instead of an
    // exception, and the raw text is kept beside it.
    auto payload = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
    std::lock_guard lk(lock_);
    // Labels are not checked against windows_, so an event for a window that does not exist is
    // recorded as well.
    for (const auto& label : labels)
        events_[label].push_back(SimEvent{std::string(event), payload, std::string(payload_json)});
}

std::optional<PhysicalPosition> SimBackend::cursor_position() const {
    std::lock_guard lk(lock_);
    return cursor_;
}

// Gives the raw readings and does not test whether the pointer lies inside the window; that is
// left to the caller. Window and pointer are read under separate locks, so they may stem from
// slightly different moments.
Result<PointerOverWindow> SimBackend::pointer_over(std::string_view label) const {
    auto window = windows_.read(label);
    if (!window) return fail(window.error());
    auto cursor = cursor_position();
    if (!cursor) return fail("no pointer");
    return PointerOverWindow{*cursor, window->position, window->size, window->scale_factor};
}

std::vector<Monitor> SimBackend::monitors() const {
    std::lock_guard lk(lock_);
    return monitors_;
}

std::optional<FrameExtents> SimBackend::frame_extents() const {
    std::lock_guard lk(lock_);
    return frame_;
}

// Only notes the arguments and reports success; the process goes on running, and relaunches()
// shows what was asked.
Status SimBackend::relaunch(const std::vector<std::string>& args) {
    std::lock_guard lk(lock_);
    relaunches_.push_back(args);
    return {};
}

}  // namespace mivo::shell
