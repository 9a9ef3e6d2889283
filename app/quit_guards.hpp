// The quit guards: the handover instant (when the pages began handing a stopped recording to the
// upload), the `granted` mark, and the grants that close the capture gate for a quit, a restart or
// an update install. Lock order: the quit lock first; inside it the capture lock (in the capture
// link) and then the handover lock, never both at once.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/runtime/capture_link.hpp"
#include "core/records/device_choice.hpp"
#include "core/runtime/clock.hpp"

namespace mivo::app {

inline constexpr std::chrono::seconds kHandoverGrace{30};

// Process-wide flags of the quit path (sequentially consistent atomics, false/zero at start).
struct QuitFlags {
    std::atomic<bool> update_armed{false};
    std::atomic<bool> idle_install_pending{false};
    std::atomic<bool> install_running{false};
};

class Handover {
public:
    explicit Handover(Clock& clock) : clock_(clock) {}
    // true: stores the awake clock's now (a later true moves it forward); false: clears it.
    void set(bool open);
    // An instant is stored and fewer than 30 whole seconds have passed since it.
    bool recent_activity() const;

private:
    Clock& clock_;
    mutable std::mutex lock_;
    std::optional<Nanos> since_;
};

class QuitGuards {
public:
    QuitGuards(QuitFlags& flags, Handover& handover, std::shared_ptr<CaptureLink> capture);
    void set_capture(std::shared_ptr<CaptureLink> capture);
    std::shared_ptr<CaptureLink> capture() const;

    // The grant for a quit or a restart; a grant sets `granted`.
    bool quit_guard();
    // The grant for an update install; never reads or sets `granted`.
    bool quit_guard_pending();
    // Unless a quit was granted: opens the capture gate and lowers idle_install_pending.
    void clear_idle_install_pending();
    bool granted() const;

private:
    bool close_gate_unless_handover(CaptureLink& capture);

    QuitFlags& flags_;
    Handover& handover_;
    mutable std::mutex quit_lock_;
    bool granted_ = false;
    mutable std::mutex link_lock_;
    std::shared_ptr<CaptureLink> capture_;
};

}  // namespace mivo::app
