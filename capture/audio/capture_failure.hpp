// The failure values of the capture: a CaptureError (kind and text), the class of what went wrong
// with a half, and the one way a failure becomes a sentence.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "capture/session/half_health.hpp"
#include "platform/audio/audio.hpp"
#include "core/records/device_choice.hpp"

namespace mivo::capture::audio {

// Kinds used here: 2 refused, 4 plain, 5 unsupported, 6 nothing to record. 0, 1 and 3 belong to
// other parts of the capture plugin.
enum class ErrorKind : std::uint8_t { kind0 = 0, kind1 = 1, refused = 2, kind3 = 3, plain = 4, unsupported = 5, nothing = 6 };

struct CaptureError {
    ErrorKind kind = ErrorKind::plain;
    std::string text;
    friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

struct HalfFailure {
    CaptureError error;
    FailureClass failure_class = FailureClass::failed;
    // The half ended because the machine's devices changed (its device went away, or the default
    // output it follows moved): it may open again as soon as a device is there, with no back-off.
    bool device_changed = false;
    friend bool operator==(const HalfFailure&, const HalfFailure&) = default;
};

// The shown text: the carried text, with "permission denied: " before it for kind 2.
std::string capture_error_text(const CaptureError& e);

// denied for kind 2, failed otherwise.
FailureClass class_of(const CaptureError& e);
HalfFailure half_failure(CaptureError e);  // classed by class_of
HalfFailure plain_failure(std::string text, FailureClass c = FailureClass::failed);

// A failure of the audio layer as the capture shows it: its sentence (kind 4), or for a per-process
// capture the system refused, kind 5 after kPerProcessPrefix.
CaptureError layer_failure(const mivo::audio::Error& e);
CaptureError per_process_refused(const mivo::audio::Error& e);

inline constexpr std::string_view kPerProcessPrefix = "per-process audio needs Windows 10 build 20348 or newer: ";
inline constexpr std::string_view kMicAccessText =
    "windows-mic \u2014 Mivo has no microphone access: Settings \u2192 Privacy & security \u2192 Microphone.";
inline constexpr std::string_view kNoMicText = "windows-no-mic \u2014 Mivo finds no microphone on this computer.";
inline constexpr std::string_view kNothingToRecord = "nothing to record: both channels are off";

// The device choice record's form of a class.
records::MicFailure to_record(FailureClass c);

}  // namespace mivo::capture::audio
