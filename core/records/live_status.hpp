// The answer of capture_status while a recording is open: progress, levels, stall state, each half's
// state and the device choice.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/records/device_choice.hpp"

namespace mivo::records {

enum class SourceKind { App, Device };

}  // namespace mivo::records

template <>
struct mivo::json::ChoiceNames<mivo::records::SourceKind> {
    static constexpr std::string_view name = "SourceKind";
    static constexpr std::array<std::pair<mivo::records::SourceKind, std::string_view>, 2> values{
        {{mivo::records::SourceKind::App, "app"}, {mivo::records::SourceKind::Device, "device"}}};
};

namespace mivo::records {

// Where the meeting's sound was found playing instead of being heard.
struct CaptureSource {
    SourceKind kind = SourceKind::App;
    std::string name;
};
inline const auto& record_info(const CaptureSource*) {
    using namespace mivo::json;
    static const auto info = record<CaptureSource>("CaptureSource", field("kind", &CaptureSource::kind),
                                                   field("name", &CaptureSource::name));
    return info;
}

struct Halves {
    bool mic = false;
    bool sys = false;
    bool mic_live = false;
    bool sys_live = false;
    bool mic_silent = false;
    bool sys_silent = false;
    bool mic_ever_heard = false;
    bool sys_ever_heard = false;
    double sys_heard_sec = 0;
    std::optional<CaptureSource> sys_elsewhere;
    std::uint32_t mic_speech_sec = 0;
};
inline const auto& record_info(const Halves*) {
    using namespace mivo::json;
    using H = Halves;
    static const auto info = record<H>(
        "Halves", field("mic", &H::mic), field("sys", &H::sys), field("micLive", &H::mic_live),
        field("sysLive", &H::sys_live), field("micSilent", &H::mic_silent), field("sysSilent", &H::sys_silent),
        field("micEverHeard", &H::mic_ever_heard), field("sysEverHeard", &H::sys_ever_heard),
        field("sysHeardSec", &H::sys_heard_sec), field("sysElsewhere", &H::sys_elsewhere),
        field("micSpeechSec", &H::mic_speech_sec));
    return info;
}

struct LiveStatus {
    bool recording = false;
    bool split = false;  // written only when true
    bool paused = false;
    double elapsed_sec = 0;
    double written_sec = 0;
    double level = 0;
    double mic_level = 0;
    bool stalled = false;
    bool recovering = false;
    bool pending_stop = false;
    Halves sources;
    DeviceChoice devices;
    std::optional<std::string> meeting_id;   // left out when absent
    std::optional<std::uint64_t> started_at;  // Unix ms; left out when absent
    std::optional<std::string> path;          // left out when absent
    // Writing the file failed ("writing the recording failed <n> time(s): <text>", or "the disk was
    // full: writing the recording failed <n> time(s) (<text>)"); left out while every write went
    // through, so a healthy recording's answer is unchanged. With it: the seconds of audio that wait in
    // memory for the disk, and the seconds given up because too much waited.
    std::optional<std::string> write_error;
    std::optional<double> write_waiting_sec;
    std::optional<double> write_lost_sec;
    // The disk was slow (a write took a second or more): the seconds such writes took so far, the one
    // under way included, and (true, else left out) whether one is under way now. With them the two
    // write figures above stand too.
    std::optional<double> disk_slow_sec;
    std::optional<bool> disk_slow_now;
};
inline const auto& record_info(const LiveStatus*) {
    using namespace mivo::json;
    using L = LiveStatus;
    static const auto info = record<L>(
        "LiveStatus", field("recording", &L::recording), field("split", &L::split).skip_if_false(),
        field("paused", &L::paused), field("elapsedSec", &L::elapsed_sec), field("writtenSec", &L::written_sec),
        field("level", &L::level), field("micLevel", &L::mic_level), field("stalled", &L::stalled),
        field("recovering", &L::recovering), field("pendingStop", &L::pending_stop),
        field("sources", &L::sources), field("devices", &L::devices),
        field("meetingId", &L::meeting_id).skip_if_absent(), field("startedAt", &L::started_at).skip_if_absent(),
        field("path", &L::path).skip_if_absent(), field("writeError", &L::write_error).skip_if_absent(),
        field("writeWaitingSec", &L::write_waiting_sec).skip_if_absent(),
        field("writeLostSec", &L::write_lost_sec).skip_if_absent(),
        field("diskSlowSec", &L::disk_slow_sec).skip_if_absent(),
        field("diskSlowNow", &L::disk_slow_now).skip_if_absent());
    return info;
}

std::string write_capture_live_status(const LiveStatus& status);
// Member writers of the nested records (the capture code calls the halves' record "liveness" and the
// place where the meeting's sound plays "elsewhere").
std::string write_halves_liveness(const Halves& halves);
std::string serialize_capture_source(const CaptureSource& source);

// A mixer peak as the status reports it: at most 1, and 1 when it is not a number.
double reported_peak(float peak);

}  // namespace mivo::records
