/*
 * Turns what went wrong into the values and sentences the capture shows: a refusal gains its
 * prefix and the denied class, and other kinds classed here keep their bare text and count as
 * failed.
 */
#include "capture/audio/capture_failure.hpp"

namespace mivo::capture::audio {

std::string capture_error_text(const CaptureError& e) {
    if (e.kind == ErrorKind::refused) return "permission denied: " + e.text;
    return e.text;
}

FailureClass class_of(const CaptureError& e) {
    return e.kind == ErrorKind::refused ? FailureClass::denied : FailureClass::failed;
}

HalfFailure half_failure(CaptureError e) {
    const FailureClass c = class_of(e);
    return HalfFailure{std::move(e), c};
}

// The kind stays plain whatever class is passed, so a failure classed as denied here is shown
// without the "permission denied: " prefix.
HalfFailure plain_failure(std::string text, FailureClass c) {
    return HalfFailure{CaptureError{ErrorKind::plain, std::move(text)}, c};
}

CaptureError layer_failure(const mivo::audio::Error& e) { return CaptureError{ErrorKind::plain, e.text}; }

CaptureError per_process_refused(const mivo::audio::Error& e) {
    return CaptureError{ErrorKind::unsupported, std::string(kPerProcessPrefix) + e.text};
}

records::MicFailure to_record(FailureClass c) {
    switch (c) {
        case FailureClass::no_device: return records::MicFailure::NoDevice;
        case FailureClass::denied: return records::MicFailure::Denied;
        case FailureClass::failed: break;
    }
    return records::MicFailure::Failed;
}

}  // namespace mivo::capture::audio
