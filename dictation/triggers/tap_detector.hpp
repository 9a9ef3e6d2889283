// The double-tap detector of the talk-event sink: a quick second press of the same chord becomes a
// second press, a quick second tap a double tap, and a second press held for 300 ms a held press.
#pragma once
#include <cstdint>
#include <optional>

#include "dictation/triggers/chord_machine.hpp"

namespace mivo::dictation::triggers {

// At most 300 ms, 300 ms itself included.
inline constexpr Nanos kTapSpan = std::chrono::milliseconds(300);

struct TapState {
    bool press_seen = false;
    std::uint32_t previous_chord = 0;
    std::optional<Nanos> last_press;
    std::optional<Nanos> last_short_release;
    bool double_pending = false;
    bool hold_reported = false;
    void reset() {
        press_seen = false;
        double_pending = false;
        hold_reported = false;
        last_press.reset();
        last_short_release.reset();
    }
};

enum class TapVerdict : std::uint8_t { Send = 0, SecondPress = 1, DoubleTap = 2, HeldReleased = 3 };

TapVerdict step_tap_detector(TapState& s, const TalkEvent& e, Nanos at);

// The hold check, 300 ms after a second press at `second_press`: true when SecondPressHeld is to be sent
// (stamped second_press + 300 ms); the state then shows the hold as reported.
bool check_tap_hold(TapState& s, Nanos second_press, Nanos now);

}  // namespace mivo::dictation::triggers
