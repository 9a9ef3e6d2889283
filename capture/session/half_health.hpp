// What a capture half leaves behind when it fails, and a copy of both halves' slots.
// Half index 0 is the microphone, 1 the meeting's sound.
#pragma once
#include <array>
#include <optional>
#include <string>

namespace mivo::capture {

// How a half failed: its device is missing, access was refused, or anything else.
enum class FailureClass { no_device, denied, failed };

// One half's noted failure. No failure while `failure_text` is absent.
struct HalfSlot {
    std::optional<std::string> failure_text;
    bool after_open = false;  // the half had reported opened before it failed (mid-meeting)
    FailureClass failure_class = FailureClass::failed;
    bool device_changed = false;  // it ended because its device went away or the followed default moved

    bool has_failure() const { return failure_text.has_value(); }
    friend bool operator==(const HalfSlot&, const HalfSlot&) = default;
};

// A copy of both halves' slots, microphone first.
struct HalfHealth {
    std::array<HalfSlot, 2> slots{};
    friend bool operator==(const HalfHealth&, const HalfHealth&) = default;
};

// The one sentence the session reports when a half stopped delivering during the meeting;
// absent when neither half stopped after it had been running.
std::optional<std::string> mid_meeting_failure_text(const HalfSlot& mic, const HalfSlot& sys);

}  // namespace mivo::capture
