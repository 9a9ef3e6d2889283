// The dictation pill: a small borderless, transparent, always-on-top window ("pill", page
// "pill.html") that never takes the focus, centred at the bottom of the work area of the monitor
// under the pointer. The pages drive it with pill_shown, pill_fresh and pill_size; each pill window
// built gets a pointer watch that tells its page where the pointer is.
//
// The reset handshake: hiding the pill, or asking for it while it is not visible, sets `resetting`
// and sends "mivo://pill-reset" to its page; the page resets itself and calls pill_fresh, which
// clears `resetting` and shows the window while it is still wanted.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/app.hpp"
#include "app/windows/pointer_tracker.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"

namespace mivo::app::windows {

inline constexpr std::string_view kPillLabel = "pill";
inline constexpr std::string_view kPillResetEvent = "mivo://pill-reset";
inline constexpr std::string_view kPillPointerEvent = "mivo://pill-pointer";
inline constexpr std::string_view kPillWouldNotBuild = "the pill window would not build";
inline constexpr std::string_view kWindowTitle = "мив";

struct PillState {
    bool wanted = false;     // the latest pill_shown's `on`
    bool resetting = false;  // the page was asked to reset and has not called pill_fresh yet
    bool visible = false;    // shown by native code and not hidden since
};

// A pill window that another program destroyed is let go (the pill is no longer visible) and built
// again at the next press while the pill is wanted, or at the next pill_shown; its pointer watch
// stays and follows the new window.
//
// The settings the pill window is built with, at `place` (logical pixels).
shell::WindowConfig pill_window_config(double x, double y);

class Pill {
public:
    explicit Pill(Clock& clock = system_clock());
    ~Pill();
    Pill(const Pill&) = delete;
    Pill& operator=(const Pill&) = delete;

    // pill_shown: answers whether the pill is shown or being shown; fails only when no pill window
    // exists and one would not build.
    Result<bool> shown(shell::App& app, bool on);
    // pill_fresh.
    void fresh(shell::App& app);
    // The pill window is gone (another program destroyed it): not visible, no reset waited for. On the
    // event loop; takes no lock (the next call that takes the pill lock notes it).
    void window_gone();
    // A dictation press, on the event loop: a pill that is wanted but has no window any more is built
    // again and shown. While the pill lock is held (by a call that may wait for this loop) it is asked
    // again once the loop has turned.
    void pressed(shell::App& app);
    // pill_size on the calling window: clamps, places it under the pointer, moves then resizes it on
    // the event loop and waits for that. Takes no lock.
    void size(shell::App& app, const std::string& window, double width, double height);

    PillState state() const;
    // Pointer watches started (one, with the first pill window built).
    std::size_t watches() const;

private:
    bool create_window(shell::App& app);
    void note_window_gone();
    void poke_watches();
    PointerSample sample(shell::App& app);

    Clock& clock_;
    mutable std::mutex lock_;  // the pill lock
    PillState state_;
    std::atomic<bool> window_gone_{false};
    std::vector<std::unique_ptr<PointerWatch>> watches_;
};

}  // namespace mivo::app::windows
