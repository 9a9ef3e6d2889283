// The recording's device-change timeline: one line per stall (at most 6), how it ended and the
// rebuild's timings, and the applications found playing during each stall.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "capture/session/recording_session.hpp"

namespace mivo::capture::audio {

std::optional<std::size_t> open_stall_line(RecordingSession& s, std::string line);
void set_stall_line_apps(RecordingSession& s, std::size_t index, const std::vector<std::string>& names);
void close_stall_line_by_itself(RecordingSession& s, std::optional<std::size_t> index, double secs);
void close_stall_line_meeting_ended(RecordingSession& s, std::optional<std::size_t> index, double secs);
void close_stall_line_after_device_move(RecordingSession& s, std::optional<std::size_t> index, double secs,
                                        const RebuildTiming& timing);
void close_stall_line_after_rebuild(RecordingSession& s, std::optional<std::size_t> index, double secs,
                                    const RebuildTiming& timing);
std::string append_rebuild_details(const RebuildTiming& timing);
std::string device_timeline_text(const RecordingSession& s);
std::string device_events_text(const RecordingSession& s);
std::vector<std::string> number_stall_line_apps(const std::vector<std::string>& apps);

}  // namespace mivo::capture::audio
