/*
 * Builds the text account of a recording's sound stalls inside its RecordingSession. Opening a
 * stall gives the caller an index, which it keeps, uses to attach application names, and later
 * hands to a closing function that appends how the stall ended. A stall past the limit gets no
 * index, so closing it changes no line. The text functions at the end join what has gathered.
 */
#include "capture/audio/device_timeline.hpp"

#include <cmath>

#include "capture/session/fixed_decimals.hpp"

namespace mivo::capture::audio {

namespace {

constexpr std::size_t kMaxLines = 6;
const std::string kDash = " \u2014 ";

std::string d2(double v) { return fixed_decimals(v, 2); }

void append_line(RecordingSession& s, std::optional<std::size_t> index, const std::string& tail) {
    // A missing index is normal here: it belongs to a stall that was only counted, so there is no
    // line to extend.
    if (!index || *index >= s.stall_lines.size()) return;
    s.stall_lines[*index] += tail;
}

// The larger of two values; a NaN on one side gives the other.
double larger(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a > b ? a : b;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

// With six lines held, the seventh stall only raises more_stalls and gives nullopt, which the
// closing functions accept as it is.
std::optional<std::size_t> open_stall_line(RecordingSession& s, std::string line) {
    if (s.stall_lines.size() >= kMaxLines) {
        ++s.more_stalls;
        return std::nullopt;
    }
    s.stall_lines.push_back(std::move(line));
    // Keeps both vectors the same length, so one index serves both and a stall without known
    // applications holds an empty string.
    s.stall_line_apps.resize(s.stall_lines.size());
    return s.stall_lines.size() - 1;
}

void set_stall_line_apps(RecordingSession& s, std::size_t index, const std::vector<std::string>& names) {
    if (names.empty() || index >= s.stall_line_apps.size()) return;
    s.stall_line_apps[index] = join(names, ", ");
}

// With teardown 0.4, open 1.2, two attempts and a device start of 0.9, this gives ": 0.40s tearing
// the dead capture down, 1.20s opening the replacement over 2 attempts, 0.90s of that starting the
// device and waiting for its first sample".
std::string append_rebuild_details(const RebuildTiming& t) {
    if (t.attempts == 0) return "; what it went on is not known \u2014 the sound was back before the rebuild could be booked";
    std::string out = ": " + d2(t.teardown_secs) + "s tearing the dead capture down";
    if (t.slowest_step) out += " (" + d2(t.slowest_step->second) + "s of it " + t.slowest_step->first + ")";
    out += ", " + d2(t.open_secs) + "s opening the replacement";
    if (t.attempts != 1) out += " over " + std::to_string(t.attempts) + " attempts";
    if (t.device_start_secs)
        out += ", " + d2(*t.device_start_secs) + "s of that starting the device and waiting for its first sample";
    else
        out += " (nothing here measures what the device took)";
    if (t.machine_said_secs_before) out += "; the machine had last said something " + d2(*t.machine_said_secs_before) + "s earlier";
    return out;
}

void close_stall_line_by_itself(RecordingSession& s, std::optional<std::size_t> index, double secs) {
    append_line(s, index, kDash + "back " + d2(secs) + "s later, without \u043c\u0438\u0432 doing anything");
}

void close_stall_line_meeting_ended(RecordingSession& s, std::optional<std::size_t> index, double secs) {
    append_line(s, index, kDash + "still gone " + d2(secs) + "s later, when the meeting ended");
}

void close_stall_line_after_device_move(RecordingSession& s, std::optional<std::size_t> index, double secs,
                                        const RebuildTiming& timing) {
    append_line(s, index,
                kDash + "\u043c\u0438\u0432 was moving the capture onto the device that was chosen; back " + d2(secs) +
                    "s later" + append_rebuild_details(timing));
}

void close_stall_line_after_rebuild(RecordingSession& s, std::optional<std::size_t> index, double secs,
                                    const RebuildTiming& timing) {
    // The session's worst times are updated before the line is touched and whatever the index is,
    // so stalls beyond the sixth count too. Closing after a device move leaves these figures
    // alone.
    s.back_worst_secs = larger(s.back_worst_secs, secs);
    if (timing.device_start_secs)
        s.slowest_sound_secs = larger(s.slowest_sound_secs.value_or(0.0), *timing.device_start_secs);
    append_line(s, index, kDash + "back " + d2(secs) + "s after \u043c\u0438\u0432 went for it" + append_rebuild_details(timing));
}

std::string device_timeline_text(const RecordingSession& s) {
    std::string out = join(s.stall_lines, " | ");
    if (s.more_stalls > 0) {
        if (!out.empty()) out += " | ";
        out += "and " + std::to_string(s.more_stalls) + " more stall(s)";
    }
    return out;
}

// Numbers are positions among the stall lines, not a running count: {"", "a, b"} gives only "2: a,
// b", so the number still points to the second line.
std::vector<std::string> number_stall_line_apps(const std::vector<std::string>& apps) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < apps.size(); ++i)
        if (!apps[i].empty()) out.push_back(std::to_string(i + 1) + ": " + apps[i]);
    return out;
}

std::string device_events_text(const RecordingSession& s) { return join(number_stall_line_apps(s.stall_line_apps), " | "); }

}  // namespace mivo::capture::audio
