// The application handle: windows by label, events, managed states, the event loop, exit and restart.
// One App per process; reachable from any thread; it must outlive every thread that uses it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/command.hpp"
#include "platform/shell/types.hpp"
#include "core/runtime/result.hpp"

namespace mivo::shell {

class App;
class Backend;
class AppBuilder;

// A window found by label. A handle stays valid after its window is gone; its operations then fail
// with "the window <label> no longer exists".
class Window {
public:
    Window(App& app, std::string label) : app_(&app), label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    App& app() const { return *app_; }

    Status show() const;
    Status hide() const;
    Status focus() const;          // brings it to the front with the keyboard focus
    Status minimize() const;
    Status unminimize() const;
    Status maximize() const;
    Status unmaximize() const;
    Status set_fullscreen(bool on) const;
    // Asks to close: the window-event handlers see close_requested and may keep it open;
    // otherwise it is destroyed. Runs on the event loop.
    Status close() const;
    // Removes the window at once, without a close request.
    Status destroy() const;
    Status set_position(PhysicalPosition position) const;
    Status set_size(PhysicalSize inner_size) const;
    // The top-left corner and the inner size together, as one step.
    Status set_bounds(PhysicalPosition position, PhysicalSize inner_size) const;
    Result<bool> is_visible() const;
    Result<bool> is_minimized() const;
    Result<bool> is_focused() const;
    Result<bool> is_maximized() const;
    Result<bool> is_fullscreen() const;
    Result<PhysicalPosition> position() const;
    Result<PhysicalSize> size() const;
    Result<double> scale_factor() const;
    // The cursor with this window's position, size and scale, read at once.
    Result<PointerOverWindow> pointer_over() const;
    // Runs a script in the window's current page.
    Status eval(std::string_view script) const;
    // Emits an event to this window's pages only.
    Status emit(std::string_view event, nlohmann::json payload) const;

private:
    Status change(const WindowChange& change) const;
    Result<WindowReading> read() const;

    App* app_;
    std::string label_;
};

using ListenerId = std::uint64_t;
// A native listener of an event; called on the event loop with the event's payload.
using EventListener = std::function<void(App&, const nlohmann::json& payload)>;

class App {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const std::string& identifier() const;
    // The process's launch arguments, the program first.
    const std::vector<std::string>& args() const;

    // Windows.
    std::optional<Window> window(std::string_view label);
    std::vector<std::string> window_labels() const;
    Result<Window> build_window(WindowConfig config);
    // Builds again, as the builder was given it, one of the windows the application was built with,
    // once that one is gone (another program destroyed it): fails while it exists, and for a label
    // the builder had no window for.
    Result<Window> build_start_window(std::string_view label);
    // Calls `poke` once at the next move of the pointer or of a window; false where the shell cannot
    // tell (see Backend::wake_on_motion).
    bool wake_on_motion(std::function<void()> poke);

    // Events: emit reaches every window's pages and the native listeners; emit_to reaches the pages of
    // the windows labelled `label` only.
    Status emit(std::string_view event, nlohmann::json payload);
    Status emit_to(std::string_view label, std::string_view event, nlohmann::json payload);
    // The same with the payload's own JSON text (a record as its writer made it): the pages receive
    // these bytes, keys in the record's order. Text that is not one JSON value is refused.
    Status emit_text(std::string_view event, std::string_view payload_json);
    Status emit_text_to(std::string_view label, std::string_view event, std::string_view payload_json);
    // Listens to events emitted by pages (to every window) and by native code (emit).
    ListenerId listen(std::string event, EventListener listener);
    void unlisten(ListenerId id);

    // Event loop. run_on_main queues a task for the loop's thread; it fails once the loop has ended.
    Status run_on_main(std::function<void()> task);
    // Runs the application on this thread until exit() or restart(): at start it builds the windows
    // given to the builder, then calls the setup step. Answers the exit code. A failed setup step
    // ends the run with "[mivo] Failed to setup app: error encountered during setup hook: <text>" and 101.
    // The program's main ends the process with this code (std::exit), without destroying the App
    // while other threads may still use it. After restart() the process is replaced instead; run()
    // answers 1 only when that fails.
    int run();
    // Runs every task queued now (and those they queue) on the calling thread; for tests and for
    // embedding the loop. Answers how many ran.
    std::size_t run_pending();

    // Ends the application with this code: run() returns it after the backend has stopped.
    void exit(int code);
    // Ends the application and starts the program again, with the builder's restart arguments.
    void restart();
    std::optional<int> exit_code() const;
    bool restart_requested() const;
    // Releases windows and connections and hides everything, before an exit outside run().
    void cleanup_before_exit();

    // Managed states: one value per type, living as long as the App.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T>
    T* try_state() const {
        return static_cast<T*>(state_any(typeid(T)));
    }
    // The managed state of type T; ends the process when there is none (a wiring fault).
    template <class T>
    T& state() const {
        T* p = try_state<T>();
        if (!p) missing_state(typeid(T).name());
        return *p;
    }

    // The command gate's run-time capability addition (JSON text).
    Status add_capability(std::string_view json_text);

    // Screen.
    std::optional<PhysicalPosition> cursor_position() const;
    std::optional<Monitor> monitor_from_point(PhysicalPosition point) const;
    std::optional<Monitor> primary_monitor() const;
    std::vector<Monitor> monitors() const;
    // What the window manager draws around a decorated window; none where it cannot be learnt.
    std::optional<FrameExtents> frame_extents() const;

    // Backend access for the window handles.
    Backend& backend() const;

    struct Impl;

private:
    friend class AppBuilder;
    friend class Window;
    explicit App(std::unique_ptr<Impl> impl);
    bool manage_any(std::type_index type, std::shared_ptr<void> value);
    bool run_one();
    void* state_any(std::type_index type) const;
    [[noreturn]] static void missing_state(const char* type_name);

    std::unique_ptr<Impl> impl_;
};

}  // namespace mivo::shell
