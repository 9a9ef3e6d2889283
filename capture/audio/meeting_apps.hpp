// Which applications play sound on the default output, which of them are known meeting
// applications, and whether one of those is in a call while holding a microphone.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/audio/capture_failure.hpp"
#include "platform/audio/audio.hpp"
#include "core/records/live_status.hpp"
#include "core/records/sound_sources.hpp"

namespace mivo::capture::audio {

using SourceApp = records::Source;

// `program`: a program as the meeting-application list names them ("zoom.exe" for Zoom), see
// Backend::process_program_name.
struct SessionEntry {
    std::string program;
    std::uint32_t process_id = 0;
    bool active = false;
};

struct MicProcess {
    std::uint32_t process_id = 0;
    std::string program;
};

struct SessionsAnswer {
    std::vector<SourceApp> apps;
    std::vector<std::string> mic_labels;
};

struct Detection {
    std::optional<records::CaptureSource> elsewhere;  // never filled here
    std::vector<std::string> names;
    bool in_call = false;
};

struct MeetingAppRow {
    std::string_view name;
    bool chat = false;
};
std::optional<MeetingAppRow> meeting_app_for_program(std::string_view program);
std::optional<std::string_view> meeting_app_name(std::string_view program);
std::string app_label_for_program(std::string_view program);

// The layer's name of the process's program, without what a scripted machine's path puts before
// its last backslash.
std::optional<std::string> process_program_name(mivo::audio::Backend& be, std::uint32_t process_id);
std::expected<SessionsAnswer, HalfFailure> walk_audio_sessions(mivo::audio::Backend& be);
std::vector<MicProcess> microphone_processes(mivo::audio::Backend& be);
std::vector<SourceApp> group_sessions_by_app(std::vector<SessionEntry> entries, const std::vector<MicProcess>& mics);
std::vector<std::string> microphone_app_labels(const std::vector<MicProcess>& mics);
std::vector<std::string> label_processes_by_app(const std::vector<MicProcess>& mics);
std::vector<std::string> collect_active_app_names(const std::vector<SourceApp>& apps);
bool matches_microphone_app(const SourceApp& app, const std::vector<std::string>& labels);
Detection detect_meeting_app(mivo::audio::Backend& be);
std::expected<std::vector<SourceApp>, HalfFailure> list_sources_body(mivo::audio::Backend& be);

}  // namespace mivo::capture::audio
