// The last-words note of one recording process ("<stem>.json" in recordings/last-words) and the
// entries of what it heard. Times are Unix seconds with a fraction. The note is written compact,
// members in this order; "detail" is left out when absent, "uptimeSec"/"awakeSec" are null when
// absent. Reading follows the record rules: "pid", "startedAt", "aliveAt", "what" and "at" are
// required; "uptimeSec", "awakeSec" and "detail" may be null or missing; a missing "heard" is empty.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "core/runtime/result.hpp"

namespace mivo::lastwords {

struct Heard {
    std::string what;  // "panic", "stop", "session_ending", "session_ended", "session_cancelled", "suspend", "resume"
    double at = 0;
    std::optional<std::string> detail;
    friend bool operator==(const Heard&, const Heard&) = default;
};
inline const auto& record_info(const Heard*) {
    using namespace mivo::json;
    static const auto info =
        record<Heard>("Heard", field("what", &Heard::what), field("at", &Heard::at),
                      field("detail", &Heard::detail).or_default(std::nullopt).skip_if_absent());
    return info;
}

struct Note {
    std::uint32_t pid = 0;
    double started_at = 0;
    double alive_at = 0;
    std::optional<double> uptime_sec;
    std::optional<double> awake_sec;
    std::vector<Heard> heard;  // oldest first, at most kMaxHeard
    friend bool operator==(const Note&, const Note&) = default;
};
inline const auto& record_info(const Note*) {
    using namespace mivo::json;
    static const auto info = record<Note>(
        "Note", field("pid", &Note::pid), field("startedAt", &Note::started_at), field("aliveAt", &Note::alive_at),
        field("uptimeSec", &Note::uptime_sec).or_default(std::nullopt),
        field("awakeSec", &Note::awake_sec).or_default(std::nullopt),
        field("heard", &Note::heard).or_default(std::vector<Heard>{}));
    return info;
}

inline constexpr std::size_t kMaxHeard = 8;

// Kinds of heard entries.
namespace heard_kind {
inline constexpr std::string_view kPanic = "panic", kStop = "stop", kSessionEnding = "session_ending",
                                  kSessionEnded = "session_ended", kSessionCancelled = "session_cancelled",
                                  kSuspend = "suspend", kResume = "resume";
}

// The note's file text.
std::string write_note_text(const Note& note);
// One heard entry as a JSON object.
std::string write_heard(const Heard& entry);

// The whole content of a note file: one object (or array form) with only blanks around it.
Result<Note> parse_json_text_note(std::string_view bytes);

}  // namespace mivo::lastwords
