/*
 * Decides whether the program may end or install now, and closes the capture gate as part of a
 * yes. The capture link is asked first, the handover second. A granted quit is remembered for
 * good, and from then on a failed install no longer opens the gate.
 */
#include "app/quit_guards.hpp"

namespace mivo::app {

void Handover::set(bool open) {
    std::lock_guard lk(lock_);
    if (open)
        since_ = clock_.awake();
    else
        since_.reset();
}

bool Handover::recent_activity() const {
    std::lock_guard lk(lock_);
    if (!since_) return false;
    auto elapsed = clock_.awake() - *since_;
    if (elapsed < Nanos::zero()) elapsed = Nanos::zero();
    // The cast drops fractions: 29.9 s counts as 29 and is still recent, 30.0 s is not.
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kHandoverGrace;
}

QuitGuards::QuitGuards(QuitFlags& flags, Handover& handover, std::shared_ptr<CaptureLink> capture)
    : flags_(flags), handover_(handover), capture_(std::move(capture)) {}

void QuitGuards::set_capture(std::shared_ptr<CaptureLink> capture) {
    std::lock_guard lk(link_lock_);
    capture_ = std::move(capture);
}

std::shared_ptr<CaptureLink> QuitGuards::capture() const {
    std::lock_guard lk(link_lock_);
    return capture_;
}

// Called with the quit lock held and the gate found open: closes it when no recording is open,
// and gives it back at once when a handover is recent.
bool QuitGuards::close_gate_unless_handover(CaptureLink& capture) {
    if (!capture.set_capture_flag_once()) return false;
    if (handover_.recent_activity()) {
        capture.take_capture_busy();
        return false;
    }
    return true;
}

bool QuitGuards::quit_guard() {
    auto capture = this->capture();
    std::lock_guard lk(quit_lock_);
    // A gate that is already closed counts as a grant, so the delayed quit after an install offer
    // passes the gate its own offer closed.
    bool result = capture->capture_busy() ? true : close_gate_unless_handover(*capture);
    if (result) granted_ = true;
    return result;
}

bool QuitGuards::quit_guard_pending() {
    auto capture = this->capture();
    std::lock_guard lk(quit_lock_);
    return close_gate_unless_handover(*capture);
}

void QuitGuards::clear_idle_install_pending() {
    auto capture = this->capture();
    std::lock_guard lk(quit_lock_);
    // Opening the gate after a granted quit would let a recording start while the program ends.
    if (granted_) return;
    capture->take_capture_busy();
    flags_.idle_install_pending.store(false);
}

bool QuitGuards::granted() const {
    std::lock_guard lk(quit_lock_);
    return granted_;
}

}  // namespace mivo::app
