// What a shell backend (sim, browser, GTK) implements, and what it may call back into.
// The application code never sees this file: it works with App and Window (app.hpp).
#pragma once
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/command.hpp"
#include "platform/shell/types.hpp"
#include "core/runtime/result.hpp"

namespace mivo::shell {

// The shell's side, called by a backend from any thread.
class BackendHost {
public:
    virtual ~BackendHost() = default;
    // A page of window `call.window` called a command; the host checks it and answers through call.responder.
    virtual void page_call(CommandCall call) = 0;
    // A page emitted an event, to every window (to empty) or to the windows labelled *to.
    virtual void page_emit(std::string_view from_window, std::string event, nlohmann::json payload,
                           std::optional<std::string> to) = 0;
    // Whether the window may use a facility command (used for the bridge's own listen/unlisten).
    virtual Status check_access(std::string_view window, std::string_view command) = 0;
    // Something happened to a window (the user closed, moved, focused it; or a backend operation did).
    virtual void window_event(std::string label, WindowEvent event) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::string_view name() const = 0;

    // Starts the backend before any window exists; plugin_scripts run first in every page.
    virtual Status start(BackendHost& host, std::vector<std::string> plugin_scripts) = 0;
    // Ends every window and connection; called once when the application ends.
    virtual void stop() = 0;

    virtual Status build_window(const WindowConfig& config) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    // Removes the window at once (no close request).
    virtual Status destroy_window(std::string_view label) = 0;

    // The window operations: one change, and one reading of the window's state. Both fail with
    // "the window <label> no longer exists" when it is gone.
    virtual Status change_window(std::string_view label, const WindowChange& change) = 0;
    virtual Result<WindowReading> read_window(std::string_view label) const = 0;
    // Runs a script in the window's current page.
    virtual Status eval(std::string_view label, std::string_view script) = 0;

    // Hands an event to the pages of the named windows; the payload is JSON text, sent as it is.
    virtual void deliver_event(std::span<const std::string> labels, std::string_view event,
                               std::string_view payload_json) = 0;

    virtual std::optional<PhysicalPosition> cursor_position() const = 0;
    // The cursor with the window's place and scale in one read, for watches that sample often;
    // fails when the window is gone or the pointer cannot be read.
    virtual Result<PointerOverWindow> pointer_over(std::string_view label) const = 0;
    // Calls `poke` once, from any thread, at the next move of the pointer anywhere on the screen or
    // of one of the program's windows, then forgets it; a later call replaces a poke not yet called.
    // False where the shell cannot tell of such moves: the caller then samples as often as it needs.
    virtual bool wake_on_motion(std::function<void()> poke) {
        (void)poke;
        return false;
    }
    // Every monitor, the primary one first; empty when none can be described.
    virtual std::vector<Monitor> monitors() const = 0;
    // What the window manager draws around a decorated window (its title bar and borders); none
    // where nothing is drawn or it cannot be learnt.
    virtual std::optional<FrameExtents> frame_extents() const { return std::nullopt; }

    // Event loop. By default the shell runs its own task loop on the thread that calls App::run. A
    // backend whose toolkit needs its own main loop (GTK) answers true and runs that loop in run_loop,
    // on the calling thread, calling drain() on it soon after each wake_loop() (from any thread),
    // until stop_loop() (from any thread; it may come before run_loop, which then returns at once).
    virtual bool owns_loop() const { return false; }
    virtual void run_loop(const std::function<void()>& drain) {}
    virtual void wake_loop() {}
    virtual void stop_loop() {}

    // Lets the page of the window use the microphone without asking, when the page comes from the
    // program's own origin (compared exactly); other requests keep the web view's default handling.
    virtual Status allow_microphone(std::string_view label) {
        (void)label;
        return fail("this shell has no microphone permission of its own");
    }

    // The address at which a browser opens the window's page, where the backend serves its pages to
    // a browser (it carries the page's token: only for the person's own terminal); none elsewhere.
    // Called from any thread.
    virtual std::optional<std::string> page_address(std::string_view label) const {
        (void)label;
        return std::nullopt;
    }

    // Replaces the process by a new copy started with args (args[0] is the program); answers only on failure.
    virtual Status relaunch(const std::vector<std::string>& args) = 0;
};

}  // namespace mivo::shell
