/*
 * Builds one sentence about a failure during the meeting from the two halves' slots: a slot counts
 * only when it has a failure text and after_open is set, and when neither counts the result is
 * empty.
 */
#include "capture/session/half_health.hpp"

namespace mivo::capture {

namespace {
bool counts(const HalfSlot& s) { return s.failure_text.has_value() && s.after_open; }
}  // namespace

std::optional<std::string> mid_meeting_failure_text(const HalfSlot& mic, const HalfSlot& sys) {
    const bool m = counts(mic);
    const bool s = counts(sys);
    if (m && s) {
        return "both halves stopped delivering mid-meeting: the microphone \u2014 " + *mic.failure_text +
               "; the meeting's sound \u2014 " + *sys.failure_text;
    }
    if (m) return "the microphone stopped delivering mid-meeting: " + *mic.failure_text;
    if (s) return "the meeting's sound stopped delivering mid-meeting: " + *sys.failure_text;
    return std::nullopt;
}

}  // namespace mivo::capture
