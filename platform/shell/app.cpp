/*
 * Runs the program's event loop and ties windows, events, page commands and managed states to a
 * backend that does the window work. Work meant for the loop's thread is queued by run_on_main,
 * and run() drains the queue itself or through the backend's own loop; page commands, native
 * listeners and window events all travel this way, while events for windows go straight to the
 * backend on the caller's thread. The queue, the exit code, the restart flag and the posting count
 * share loop_lock; states and listeners have a lock each. exit() and restart() note the end and
 * wake the loop, and run() then stops the backend, drops what is still queued and returns the
 * code.
 */
#include "platform/shell/app.hpp"

#include <cstdlib>
#include <exception>

#include "platform/shell/app_impl.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/writer.hpp"
#include "core/runtime/log.hpp"

namespace mivo::shell {
namespace {

bool valid_label(std::string_view label) {
    if (label.empty()) return false;
    for (unsigned char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '/' || c == ':';
        if (!ok) return false;
    }
    return true;
}

std::string gone(std::string_view label) { return "the window " + std::string(label) + " no longer exists"; }

// Walks the text without building a value from it. One value must be followed by the end of the
// text, so "1 2" is refused just as broken JSON is.
Status check_payload(std::string_view event, std::string_view payload_json) {
    json::TextReader r(payload_json);
    if (r.skip_value() && r.end_document()) return {};
    return fail("the payload of event " + std::string(event) + " is not JSON: " + r.error());
}

}  // namespace

// ---- Window ----

Status Window::change(const WindowChange& change) const {
    Backend& backend = app_->backend();
    // A Window holds a label, not the window itself, so it can outlive what it names; this check
    // turns that into a readable failure.
    if (!backend.has_window(label_)) return fail(gone(label_));
    return backend.change_window(label_, change);
}

Status Window::show() const { return change(WindowOp::show); }
Status Window::hide() const { return change(WindowOp::hide); }
Status Window::focus() const { return change(WindowOp::focus); }
Status Window::minimize() const { return change(WindowOp::minimize); }
Status Window::unminimize() const { return change(WindowOp::unminimize); }
Status Window::maximize() const { return change(WindowOp::maximize); }
Status Window::unmaximize() const { return change(WindowOp::unmaximize); }
Status Window::set_fullscreen(bool on) const { return change(on ? WindowOp::fullscreen : WindowOp::leave_fullscreen); }
Status Window::set_position(PhysicalPosition position) const { return change(MoveTo{position}); }
Status Window::set_size(PhysicalSize inner_size) const { return change(ResizeTo{inner_size}); }
Status Window::set_bounds(PhysicalPosition position, PhysicalSize inner_size) const {
    return change(PlaceAt{position, inner_size});
}

Status Window::eval(std::string_view script) const {
    Backend& backend = app_->backend();
    if (!backend.has_window(label_)) return fail(gone(label_));
    return backend.eval(label_, script);
}

Status Window::close() const {
    if (!app_->backend().has_window(label_)) return fail(gone(label_));
    App::Impl* impl = app_->impl_.get();
    std::string label = label_;
    // Success means that the request was queued, not that the window closed: a handler may still
    // prevent it. The label is copied because this Window may be gone when the task runs.
    return app_->run_on_main([impl, label] { impl->handle_window_event(label, WindowEvent::close_requested()); });
}

// Unlike close(), this asks no handler first, so it cannot be prevented.
Status Window::destroy() const { return app_->impl_->destroy(label_); }

Result<WindowReading> Window::read() const { return app_->backend().read_window(label_); }

// Each getter built on this takes a whole reading and picks one member. Two getters in a row may
// therefore describe two different moments; call read() once when the values must belong together.
template <class T>
static Result<T> field(const Result<WindowReading>& r, T WindowReading::*member) {
    if (!r) return fail(r.error());
    return (*r).*member;
}

Result<bool> Window::is_visible() const { return field(read(), &WindowReading::visible); }
Result<bool> Window::is_minimized() const { return field(read(), &WindowReading::minimized); }
Result<bool> Window::is_focused() const { return field(read(), &WindowReading::focused); }
Result<bool> Window::is_maximized() const { return field(read(), &WindowReading::maximized); }
Result<bool> Window::is_fullscreen() const { return field(read(), &WindowReading::fullscreen); }
Result<PhysicalPosition> Window::position() const { return field(read(), &WindowReading::position); }
Result<PhysicalSize> Window::size() const { return field(read(), &WindowReading::size); }
Result<double> Window::scale_factor() const { return field(read(), &WindowReading::scale_factor); }
Result<PointerOverWindow> Window::pointer_over() const { return app_->backend().pointer_over(label_); }

Status Window::emit(std::string_view event, nlohmann::json payload) const {
    return app_->emit_to(label_, event, std::move(payload));
}

// ---- App ----

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->app = this; }

App::~App() {
    impl_->stop_backend();
    // The managed states end first, while the App is whole: a state's own thread (the pill's
    // pointer watch) may call the App until the state joins it.
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    {
        // The states are swapped out under the lock but destroyed after it is released: a state
        // being destroyed, or its thread, may look up a state, which takes the same lock. From
        // here on such a lookup finds nothing.
        std::lock_guard lk(impl_->states_lock);
        states.swap(impl_->states);
    }
    states.clear();
    std::deque<std::function<void()>> dropped;
    {
        std::unique_lock lk(impl_->loop_lock);
        // Later posts are refused from here on. Callers already inside run_on_main still use
        // members of Impl, so the wait below holds the destruction back until the count is 0. The
        // dropped tasks are destroyed after the lock is released, since what they captured may
        // post again.
        impl_->loop_ended = true;
        dropped.swap(impl_->tasks);
        impl_->posting_done.wait(lk, [this] { return impl_->posting == 0; });
    }
}

const std::string& App::identifier() const { return impl_->identifier; }
const std::vector<std::string>& App::args() const { return impl_->args; }
Backend& App::backend() const { return *impl_->backend; }

std::optional<Window> App::window(std::string_view label) {
    if (!impl_->backend->has_window(label)) return std::nullopt;
    return Window(*this, std::string(label));
}

std::vector<std::string> App::window_labels() const { return impl_->backend->window_labels(); }

Result<Window> App::build_window(WindowConfig config) {
    if (!valid_label(config.label))
        return fail("a window label may hold only letters, digits and - _ / : (and not be empty)");
    if (impl_->backend->has_window(config.label)) return fail("a window labelled " + config.label + " exists already");
    // The config is this call's own copy, so nothing done to it here reaches start_windows.
    for (const auto& plugin : impl_->plugins)
        if (plugin.prepare_window) plugin.prepare_window(*this, config);
    if (auto st = impl_->backend->build_window(config); !st) return fail(st.error());
    return Window(*this, config.label);
}

// Builds a window again from its start configuration. It fails while the window still exists,
// through the check in build_window.
Result<Window> App::build_start_window(std::string_view label) {
    for (const auto& config : impl_->start_windows)
        if (config.label == label) return build_window(config);
    return fail("no window labelled " + std::string(label) + " was built at the start");
}

bool App::wake_on_motion(std::function<void()> poke) { return impl_->backend->wake_on_motion(std::move(poke)); }

Status App::emit(std::string_view event, nlohmann::json payload) {
    auto labels = impl_->backend->window_labels();
    // The text is written before the payload is moved to the native listeners below; the other
    // order would send the windows an emptied value.
    impl_->backend->deliver_event(labels, event, json::write_value(payload));
    impl_->notify_listeners(std::string(event), std::move(payload));
    return {};
}

Status App::emit_to(std::string_view label, std::string_view event, nlohmann::json payload) {
    // The event reaches that window alone: native listeners are told by emit and emit_text, not on
    // this path.
    return emit_text_to(label, event, json::write_value(payload));
}

Status App::emit_text(std::string_view event, std::string_view payload_json) {
    if (auto st = check_payload(event, payload_json); !st) return st;
    auto labels = impl_->backend->window_labels();
    impl_->backend->deliver_event(labels, event, payload_json);
    impl_->notify_listeners_text(std::string(event), payload_json);
    return {};
}

Status App::emit_text_to(std::string_view label, std::string_view event, std::string_view payload_json) {
    if (auto st = check_payload(event, payload_json); !st) return st;
    std::string l(label);
    if (!impl_->backend->has_window(l)) return fail("no window is labelled " + l);
    // The span covers the one local string, so it is valid just for the length of this call.
    impl_->backend->deliver_event(std::span<const std::string>(&l, 1), event, payload_json);
    return {};
}

ListenerId App::listen(std::string event, EventListener listener) {
    std::lock_guard lk(impl_->listeners_lock);
    ListenerId id = impl_->next_listener++;
    impl_->listeners.emplace(id, std::make_pair(std::move(event), std::move(listener)));
    return id;
}

void App::unlisten(ListenerId id) {
    std::lock_guard lk(impl_->listeners_lock);
    // A call already queued holds its own copy of the listener, so the listener may still run once
    // after this returns.
    impl_->listeners.erase(id);
}

Status App::run_on_main(std::function<void()> task) {
    {
        std::lock_guard lk(impl_->loop_lock);
        // A refused task is destroyed without running. Callers that owe someone an answer must
        // look at the status, as page_call does.
        if (impl_->loop_ended) return fail("the event loop has ended");
        impl_->tasks.push_back(std::move(task));
        ++impl_->posting;
    }
    // The wake runs without the lock (a backend may drain the queue at once, on this very thread);
    // the task may be the one that ends the program, so the App waits for this call to leave.
    impl_->loop_cv.notify_all();
    if (impl_->backend->owns_loop()) impl_->backend->wake_loop();
    std::lock_guard lk(impl_->loop_lock);
    // The notice is given under the lock, so the destructor waiting for 0 cannot go on to destroy
    // these members before this call has let go of them.
    if (--impl_->posting == 0) impl_->posting_done.notify_all();
    return {};
}

bool App::run_one() {
    std::function<void()> task;
    {
        std::lock_guard lk(impl_->loop_lock);
        // Tasks left over after the loop has ended are never started. The task is taken out under
        // the lock and run without it, so it may itself post, exit or restart.
        if (impl_->tasks.empty() || impl_->loop_ended) return false;
        task = std::move(impl_->tasks.front());
        impl_->tasks.pop_front();
    }
    try {
        task();
    } catch (const std::exception& e) {
        log_error("shell", std::string("a task of the event loop failed: ") + e.what());
    } catch (...) {
        log_error("shell", "a task of the event loop failed");
    }
    return true;
}

// Also runs tasks posted by the tasks it runs, so one that keeps posting itself keeps this from
// returning. The exit code is not looked at here; the loops in run() do that themselves.
std::size_t App::run_pending() {
    std::size_t ran = 0;
    while (run_one()) ++ran;
    return ran;
}

int App::run() {
    auto finish = [this]() -> int {
        // The backend stops before the queue is closed, so whatever it posts while stopping is
        // still accepted and then dropped unrun.
        impl_->stop_backend();
        std::deque<std::function<void()>> dropped;
        bool restart;
        int code;
        {
            std::lock_guard lk(impl_->loop_lock);
            impl_->loop_ended = true;
            dropped.swap(impl_->tasks);
            restart = impl_->restart;
            code = impl_->exit_code.value_or(0);
        }
        // Destroyed outside the lock and before a relaunch: what the tasks captured may call
        // run_on_main, which takes loop_lock and is now refused.
        dropped.clear();
        if (restart) {
            // A failed relaunch turns the 0 noted by restart() into 1.
            auto st = impl_->backend->relaunch(impl_->restart_args);
            if (!st) {
                log_error("shell", "could not restart: " + st.error());
                return 1;
            }
        }
        return code;
    };

    // exit() may have been called before run(); then no window is built and setup does not run.
    if (impl_->exiting()) return finish();

    for (const auto& config : impl_->start_windows) {
        if (auto w = build_window(config); !w) {
            log_error("shell", "could not build the window " + config.label + ": " + w.error());
            // This is App::exit, which notes the code and returns. An earlier code wins: if
            // exit(3) came first, a window that fails to build still makes run() return 3.
            exit(101);
            return finish();
        }
    }
    if (impl_->exiting()) return finish();
    // Setup runs once the start windows exist, so it can look them up. An exception counts as a
    // failure, the same as a failed status.
    if (impl_->setup) {
        Status st;
        try {
            st = impl_->setup(*this);
        } catch (const std::exception& e) {
            st = fail(e.what());
        } catch (...) {
            st = fail("unknown failure");
        }
        if (!st) {
            log_error("shell", "Failed to setup app: error encountered during setup hook: " + st.error());
            exit(101);
            return finish();
        }
    }

    if (impl_->backend->owns_loop()) {
        impl_->backend->run_loop([this] {
            // The exit code is looked at between tasks, so those queued behind the one that called
            // exit() do not run.
            while (!impl_->exiting() && run_one()) {
            }
        });
        return finish();
    }
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lk(impl_->loop_lock);
            impl_->loop_cv.wait(lk, [&] { return impl_->exit_code.has_value() || !impl_->tasks.empty(); });
            // An exit goes before waiting tasks: with A and B queued and A calling exit(2), B is
            // dropped by finish() and run() returns 2.
            if (impl_->exit_code) break;
            task = std::move(impl_->tasks.front());
            impl_->tasks.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            log_error("shell", std::string("a task of the event loop failed: ") + e.what());
        } catch (...) {
            log_error("shell", "a task of the event loop failed");
        }
    }
    return finish();
}

void App::exit(int code) {
    {
        std::lock_guard lk(impl_->loop_lock);
        // The first end wins: exit(3) after exit(0) changes nothing, and neither does exit(3)
        // after restart(). The caller goes on running; the program ends when run() sees the code.
        if (!impl_->exit_code) impl_->exit_code = code;
    }
    impl_->loop_cv.notify_all();
    if (impl_->backend->owns_loop()) impl_->backend->stop_loop();
}

void App::restart() {
    {
        std::lock_guard lk(impl_->loop_lock);
        // After an exit() the restart is ignored, so a program already ending does not come back.
        if (!impl_->exit_code) {
            impl_->exit_code = 0;
            impl_->restart = true;
        }
    }
    impl_->loop_cv.notify_all();
    if (impl_->backend->owns_loop()) impl_->backend->stop_loop();
}

std::optional<int> App::exit_code() const {
    std::lock_guard lk(impl_->loop_lock);
    return impl_->exit_code;
}

bool App::restart_requested() const {
    std::lock_guard lk(impl_->loop_lock);
    return impl_->restart;
}

void App::cleanup_before_exit() {
    // The windows are hidden first, while the backend still works. A failure to hide one is
    // ignored so that the others are still hidden.
    for (const auto& label : impl_->backend->window_labels()) (void)impl_->backend->change_window(label, WindowOp::hide);
    impl_->stop_backend();
}

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lk(impl_->states_lock);
    // The first value of a type stays; a second one is let go and false is returned, so pointers
    // already handed out by state_any keep their target.
    return impl_->states.emplace(type, std::move(value)).second;
}

void* App::state_any(std::type_index type) const {
    // The lock covers the lookup, not the use of the result. The pointer does not own the state,
    // which ends when the destructor clears the states.
    std::lock_guard lk(impl_->states_lock);
    auto it = impl_->states.find(type);
    return it == impl_->states.end() ? nullptr : it->second.get();
}

void App::missing_state(const char* type_name) {
    log_error("shell", std::string("no managed state of type ") + type_name);
    std::abort();
}

Status App::add_capability(std::string_view json_text) {
    if (!impl_->gate) return fail("no command gate takes capabilities");
    return impl_->gate->add_capability(json_text);
}

std::optional<PhysicalPosition> App::cursor_position() const { return impl_->backend->cursor_position(); }

std::vector<Monitor> App::monitors() const { return impl_->backend->monitors(); }

std::optional<FrameExtents> App::frame_extents() const { return impl_->backend->frame_extents(); }

std::optional<Monitor> App::monitor_from_point(PhysicalPosition p) const {
    for (auto& m : impl_->backend->monitors()) {
        // The sums are made in 64 bits so that a large position plus a width cannot overflow. The
        // right and bottom edges are left out: with two monitors 1920 wide side by side from 0, x
        // = 1919 is on the first and x = 1920 on the second.
        std::int64_t x0 = m.position.x, y0 = m.position.y;
        if (p.x >= x0 && p.y >= y0 && p.x < x0 + std::int64_t(m.size.width) && p.y < y0 + std::int64_t(m.size.height))
            return m;
    }
    return std::nullopt;
}

std::optional<Monitor> App::primary_monitor() const {
    auto all = impl_->backend->monitors();
    if (all.empty()) return std::nullopt;
    // The order of the backend's list decides: its first entry counts as the primary monitor.
    return all.front();
}

// ---- Impl ----

bool App::Impl::exiting() {
    std::lock_guard lk(loop_lock);
    return exit_code.has_value();
}

void App::Impl::stop_backend() {
    // Reached from cleanup_before_exit, run() and the destructor, yet the backend is stopped once.
    // A second caller waits until the first is done, so the backend's stop() must not come back
    // here on the same thread: it would wait for itself.
    std::call_once(stopped, [this] {
        if (backend) backend->stop();
    });
}

// Gives the scopes granted to the command, or the refusal. Without a gate, names starting with
// "plugin:" are refused and the others pass with a null value as their scopes.
Result<nlohmann::json> App::Impl::access(std::string_view window, std::string_view command) {
    if (gate) {
        try {
            return gate->check(window, command);
        } catch (...) {
            // A gate that throws counts as a refusal, so a failure inside it never lets a command
            // through.
            return fail("Command " + std::string(command) + " not allowed by ACL");
        }
    }
    if (command.starts_with("plugin:")) return fail("Command " + std::string(command) + " not allowed by ACL");
    return nlohmann::json();
}

Status App::Impl::check_access(std::string_view window, std::string_view command) {
    auto r = access(window, command);
    if (!r) return fail(r.error());
    return {};
}

void App::Impl::page_call(CommandCall call) {
    // Shared between the task and this function: if the loop has ended and the task is refused,
    // the responder is still at hand to answer the page.
    auto shared = std::make_shared<CommandCall>(std::move(call));
    auto st = app->run_on_main([this, shared] { dispatch(*shared); });
    if (!st) shared->responder.fail(st.error());
}

void App::Impl::dispatch(CommandCall& call) {
    const std::string name = call.command;
    // The call waited in the queue, and its window may have been destroyed meanwhile.
    if (!backend->has_window(call.window)) {
        call.responder.fail(gone(call.window));
        return;
    }
    auto granted = access(call.window, name);
    if (!granted) {
        call.responder.fail(granted.error());
        return;
    }
    call.scopes = std::move(*granted);
    // The handler gets the call by reference and may move parts out of it. This copy, like the
    // name above, stays usable for the answers below.
    Responder responder = call.responder;
    bool taken = false;
    try {
        if (invoke) taken = invoke(*app, call);
    } catch (const std::exception& e) {
        responder.fail(command_threw(name, e.what()));
        return;
    } catch (...) {
        responder.fail(command_threw(name, ""));
        return;
    }
    // A handler that took the call answers through the responder itself, so nothing is sent for it
    // here.
    if (!taken) responder.fail("command " + name + " not found");
}

void App::Impl::page_emit(std::string_view from_window, std::string event, nlohmann::json payload,
                          std::optional<std::string> to) {
    // Sending to one window and sending to all are separate permissions. A refusal is logged but
    // not answered, as this path has no responder.
    if (auto st = check_access(from_window, to ? "plugin:event|emit_to" : "plugin:event|emit"); !st) {
        log_warning("shell", "an event from window " + std::string(from_window) + " was refused: " + st.error());
        return;
    }
    const std::string text = json::write_value(payload);
    if (to) {
        // An event for a window that does not exist is dropped silently. With a target named,
        // native listeners hear nothing either.
        if (!backend->has_window(*to)) return;
        backend->deliver_event(std::span<const std::string>(&*to, 1), event, text);
        return;
    }
    auto labels = backend->window_labels();
    backend->deliver_event(labels, event, text);
    notify_listeners(event, std::move(payload));
}

// Gives copies, so the lock is free again before a listener runs and a listener may call listen or
// unlisten.
std::vector<EventListener> App::Impl::listeners_of(const std::string& event) {
    std::vector<EventListener> hit;
    std::lock_guard lk(listeners_lock);
    for (auto& [id, entry] : listeners)
        if (entry.first == event) hit.push_back(entry.second);
    return hit;
}

void App::Impl::notify_listeners(const std::string& event, nlohmann::json payload) {
    auto hit = listeners_of(event);
    if (hit.empty()) return;
    // One read-only payload serves all the listeners. Each gets a task of its own, so one that
    // throws is logged and the next still runs.
    auto shared = std::make_shared<const nlohmann::json>(std::move(payload));
    for (auto& fn : hit) (void)app->run_on_main([this, fn, shared] { fn(*app, *shared); });
}

void App::Impl::notify_listeners_text(const std::string& event, std::string_view payload_json) {
    // Native listeners take a value: the text is read only when someone listens.
    if (listeners_of(event).empty()) return;
    // emit_text has already checked the payload, so it is parsed with exceptions off. If the last
    // listener left after the look above, notify_listeners finds none and returns.
    notify_listeners(event, nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false));
}

// Posts the event, so the handlers run as a task of the loop and not inside the backend's own
// call.
void App::Impl::window_event(std::string label, WindowEvent event) {
    (void)app->run_on_main([this, label = std::move(label), event]() mutable { handle_window_event(label, event); });
}

// Runs all the handlers in order, even after one has prevented the close, and decides about the
// close after the last.
void App::Impl::handle_window_event(const std::string& label, WindowEvent event) {
    Window w(*app, label);
    for (auto& h : window_handlers) {
        try {
            h(*app, w, event);
        } catch (const std::exception& e) {
            log_error("shell", std::string("a window-event handler failed: ") + e.what());
        } catch (...) {
            log_error("shell", "a window-event handler failed");
        }
    }
    // A handler that throws before preventing the close does not hold it up: the window is
    // destroyed unless the event was marked.
    if (event.kind == WindowEventKind::close_requested && !event.close_prevented()) (void)destroy(label);
}

Status App::Impl::destroy(const std::string& label) {
    if (!backend->has_window(label)) return fail(gone(label));
    if (auto st = backend->destroy_window(label); !st) return st;
    // Sent after the window is gone, so handlers can still read the label, but changing or closing
    // the window through the Window they get fails.
    window_event(label, WindowEvent::destroyed());
    return {};
}

}  // namespace mivo::shell
