// The simulated shell: windows in memory, pages played by the test. A test calls commands as a page
// of a window, reads the answers and the events each window's pages received, plays the user's
// window actions, and sees restarts. Deterministic: nothing runs unless the test (or App::run) does.
#pragma once
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/backend.hpp"
#include "platform/shell/memory_windows.hpp"

namespace mivo::shell {

struct SimEvent {
    std::string event;
    nlohmann::json payload;
    std::string payload_text;  // the bytes a page received
};

class SimBackend : public Backend {
public:
    SimBackend() = default;

    // ---- the test's side ----
    // A page of window `label` calls a command; answers the call's id. The call reaches the App's
    // event loop (run it with App::run_pending or App::run).
    std::uint64_t call(const std::string& label, const std::string& command,
                       nlohmann::json args = nlohmann::json::object());
    std::uint64_t call_bytes(const std::string& label, const std::string& command, Bytes args);
    // The answer of a call, if it has come.
    std::optional<Answer> answer(std::uint64_t id) const;
    // Waits (real time, at most `limit`) for an answer that a thread will give.
    std::optional<Answer> wait_answer(std::uint64_t id, std::chrono::milliseconds limit) const;
    // Every event the pages of window `label` received, oldest first (kept after the window is gone).
    std::vector<SimEvent> events(const std::string& label) const;
    void clear_events();
    // A page of window `label` emits an event (to every window when `to` is empty).
    void page_emit(const std::string& label, std::string event, nlohmann::json payload,
                   std::optional<std::string> to = std::nullopt);
    // The user's window actions.
    void user_close(const std::string& label);
    // Another program destroys the window (as `xdotool windowclose` does): it is gone, and the
    // host is told so.
    void destroyed_from_outside(const std::string& label);
    void user_focus(const std::string& label, bool gained);
    void user_move(const std::string& label, PhysicalPosition position);
    void user_resize(const std::string& label, PhysicalSize size);
    // Scripts: what a page of the window runs before its own scripts, and the scripts eval'ed in it.
    std::vector<std::string> init_scripts(const std::string& label) const;
    std::vector<std::string> evals(const std::string& label) const;
    std::optional<WindowConfig> window_config(const std::string& label) const;
    // Screen.
    void set_monitors(std::vector<Monitor> monitors);
    // Moves the pointer; it pokes what wake_on_motion was handed, as moving a window does.
    void set_cursor(std::optional<PhysicalPosition> cursor);
    // What the simulated window manager draws around a decorated window (none at first).
    void set_frame_extents(std::optional<FrameExtents> extents);
    // The next n window builds fail with "the window would not build".
    void fail_next_builds(int n);
    // Relaunches asked for, with their arguments.
    std::vector<std::vector<std::string>> relaunches() const;
    bool started() const;
    bool stopped() const;

    // ---- Backend ----
    std::string_view name() const override { return "sim"; }
    Status start(BackendHost& host, std::vector<std::string> plugin_scripts) override;
    void stop() override;
    Status build_window(const WindowConfig& config) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    Status destroy_window(std::string_view label) override;
    Status change_window(std::string_view label, const WindowChange& change) override;
    Result<WindowReading> read_window(std::string_view label) const override;
    Status eval(std::string_view label, std::string_view script) override;
    void deliver_event(std::span<const std::string> labels, std::string_view event,
                       std::string_view payload_json) override;
    std::optional<PhysicalPosition> cursor_position() const override;
    Result<PointerOverWindow> pointer_over(std::string_view label) const override;
    bool wake_on_motion(std::function<void()> poke) override;
    std::vector<Monitor> monitors() const override;
    std::optional<FrameExtents> frame_extents() const override;
    Status relaunch(const std::vector<std::string>& args) override;

private:
    std::uint64_t send(const std::string& label, const std::string& command,
                       std::variant<nlohmann::json, Bytes> args);
    double scale_for(const WindowConfig& config) const;
    // Calls the poke that wake_on_motion was handed, once.
    void moved();

    MemoryWindows windows_;
    BackendHost* host_ = nullptr;
    mutable std::mutex lock_;
    mutable std::condition_variable answered_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Answer> answers_;
    std::map<std::string, std::vector<SimEvent>> events_;
    std::vector<std::string> plugin_scripts_;
    std::map<std::string, std::vector<std::string>> evals_;
    std::vector<Monitor> monitors_;
    std::optional<PhysicalPosition> cursor_;
    std::optional<FrameExtents> frame_;
    std::function<void()> motion_poke_;
    int failing_builds_ = 0;
    std::vector<std::vector<std::string>> relaunches_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace mivo::shell
