/*
 * Classifies talk events by their timing, as a small state machine that the caller locks and steps
 * with one event at a time. Key presses and releases advance it, while most other events clear it.
 * A second press leaves double_pending set, and either the release or the scheduled hold check
 * consumes it, so one press cannot count as both a double tap and a hold.
 */
#include "dictation/triggers/tap_detector.hpp"

namespace mivo::dictation::triggers {
namespace {

bool within(Nanos from, Nanos to) { return to - from <= kTapSpan; }

}  // namespace

TapVerdict step_tap_detector(TapState& s, const TalkEvent& e, Nanos at) {
    const bool keys = !e.from_mouse();
    if (e.kind == TalkKind::Press && keys) {
        const bool seen = s.press_seen;
        const std::uint32_t previous = s.previous_chord;
        s.press_seen = true;
        s.previous_chord = e.chord;
        const auto short_release = s.last_short_release;
        // Used up by this press, so three quick taps give one double tap and not two.
        s.last_short_release.reset();
        s.last_press = at;
        // Release at 100 ms, same chord pressed at 250 ms: the gap of 150 ms makes a second press.
        // Released at 400 ms it is a double tap; still down at 550 ms it is a hold.
        if (short_release && seen && previous == e.chord && within(*short_release, at)) {
            s.double_pending = true;
            s.hold_reported = false;
            return TapVerdict::SecondPress;
        }
        s.double_pending = false;
        s.hold_reported = false;
        return TapVerdict::Send;
    }
    if (e.kind == TalkKind::Release && keys) {
        if (s.hold_reported) {
            s.reset();
            return TapVerdict::HeldReleased;
        }
        const auto press = s.last_press;
        s.last_press.reset();
        if (!press) return TapVerdict::Send;
        const bool short_one = within(*press, at);
        if (s.double_pending) {
            s.double_pending = false;
            return short_one ? TapVerdict::DoubleTap : TapVerdict::Send;
        }
        if (short_one) s.last_short_release = at;
        else s.last_short_release.reset();
        return TapVerdict::Send;
    }
    if (e.kind == TalkKind::ReleaseLost) {
        const bool held = s.hold_reported;
        s.reset();
        return held ? TapVerdict::HeldReleased : TapVerdict::Send;
    }
    if (e.kind == TalkKind::NextStyle || e.kind == TalkKind::Unheard) return TapVerdict::Send;
    // A reported hold survives other events, so its release still comes out as HeldReleased.
    if (!s.hold_reported) s.reset();
    return TapVerdict::Send;
}

bool check_tap_hold(TapState& s, Nanos second_press, Nanos now) {
    // Fails if the press was released, interrupted or followed by a newer one since the check was
    // scheduled.
    if (!s.double_pending || s.hold_reported || s.last_press != second_press) return false;
    if (now - second_press < kTapSpan) return false;
    s.double_pending = false;
    s.hold_reported = true;
    return true;
}

}  // namespace mivo::dictation::triggers
