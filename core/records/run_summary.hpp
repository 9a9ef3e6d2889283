// The answer of stop_capture: what a stopped meeting recording wrote, how its time was spent, what
// went wrong on the way, how loud the halves were and on which machine. Every key is always written,
// in this order, but "writeLostSec", which stands only when a write failed or the disk was slow, and
// "diskSlowSec" and "diskSlowestSec", which stand only when the disk was slow. Decibel values are computed in single precision; store them widened
// (static_cast<double>(float_db)) so their digits are those of the single-precision value.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace mivo::records {

struct Summary {
    std::string path;
    double file_duration_sec = 0;
    double wall_clock_sec = 0;
    double paused_sec = 0;
    std::uint32_t pauses = 0;
    double slept_sec = 0;
    std::uint32_t sleeps = 0;
    double lost_sec = 0;
    // Of lostSec, what the disk lost: the audio that never reached the file (given up while the disk
    // refused writes, or still waiting when the stop came); only when a write failed.
    std::optional<double> write_lost_sec;
    // The disk was slow (a write took a second or more): the seconds such writes took in all and the
    // longest one; only when there was one.
    std::optional<double> disk_slow_sec;
    std::optional<double> disk_slowest_sec;
    std::uint64_t bytes = 0;
    std::uint32_t stalls = 0;
    std::uint32_t halves_died = 0;
    std::uint32_t halves_back = 0;
    std::uint32_t restarts = 0;
    std::uint32_t restarts_recovered = 0;
    std::uint32_t gaps = 0;
    double longest_gap_sec = 0;
    std::vector<std::array<double, 2>> gaps_at;  // [start, length] of the first gaps
    double mic_sec = 0;
    double sys_sec = 0;
    double mic_late_sec = 0;
    double sys_late_sec = 0;
    std::uint32_t reanchors = 0;
    std::uint32_t mic_rate = 0;
    std::uint32_t positions_counted = 0;
    std::uint32_t clocks_refused = 0;
    std::uint32_t device_changes = 0;
    std::uint32_t switches = 0;
    double switch_lost_sec = 0;
    std::string last_restart_error;
    std::string stall_heard;
    std::string stall_playing;
    double back_worst_sec = 0;
    std::optional<double> slowest_sound_sec;  // nothing supplies it: always null
    std::optional<double> mic_down_sec;
    std::optional<double> sys_down_sec;
    std::optional<double> mic_reopen_sec;
    std::optional<double> sys_reopen_sec;
    std::string half_back;
    std::string mime = "audio/ogg";
    std::uint64_t mic_buffers = 0;
    std::uint64_t sys_buffers = 0;
    std::string mic_lost;
    std::string sys_lost;
    double mic_mean_db = -120.0;
    double mic_peak_db = -120.0;
    double sys_mean_db = -120.0;
    double sys_peak_db = -120.0;
    std::string source = "system";
    bool microphone = false;
    bool system = false;
    double mic_speech_db = -120.0;
    double mic_floor_db = -120.0;
    std::uint32_t mic_speech_sec = 0;
    bool sys_heard = false;
    std::uint32_t mic_sound_sec = 0;
    std::uint32_t sys_sound_sec = 0;
    std::string sys_path;
    std::string os;
    std::string outputs;
};

inline const auto& record_info(const Summary*) {
    using namespace mivo::json;
    using S = Summary;
    static const auto info = record<S>(
        "Summary", field("path", &S::path), field("fileDurationSec", &S::file_duration_sec),
        field("wallClockSec", &S::wall_clock_sec), field("pausedSec", &S::paused_sec), field("pauses", &S::pauses),
        field("sleptSec", &S::slept_sec), field("sleeps", &S::sleeps), field("lostSec", &S::lost_sec),
        field("writeLostSec", &S::write_lost_sec).skip_if_absent(),
        field("diskSlowSec", &S::disk_slow_sec).skip_if_absent(),
        field("diskSlowestSec", &S::disk_slowest_sec).skip_if_absent(), field("bytes", &S::bytes), field("stalls", &S::stalls), field("halvesDied", &S::halves_died),
        field("halvesBack", &S::halves_back), field("restarts", &S::restarts),
        field("restartsRecovered", &S::restarts_recovered), field("gaps", &S::gaps),
        field("longestGapSec", &S::longest_gap_sec), field("gapsAt", &S::gaps_at), field("micSec", &S::mic_sec),
        field("sysSec", &S::sys_sec), field("micLateSec", &S::mic_late_sec), field("sysLateSec", &S::sys_late_sec),
        field("reanchors", &S::reanchors), field("micRate", &S::mic_rate),
        field("positionsCounted", &S::positions_counted), field("clocksRefused", &S::clocks_refused),
        field("deviceChanges", &S::device_changes), field("switches", &S::switches),
        field("switchLostSec", &S::switch_lost_sec), field("lastRestartError", &S::last_restart_error),
        field("stallHeard", &S::stall_heard), field("stallPlaying", &S::stall_playing),
        field("backWorstSec", &S::back_worst_sec), field("slowestSoundSec", &S::slowest_sound_sec),
        field("micDownSec", &S::mic_down_sec), field("sysDownSec", &S::sys_down_sec),
        field("micReopenSec", &S::mic_reopen_sec), field("sysReopenSec", &S::sys_reopen_sec),
        field("halfBack", &S::half_back), field("mime", &S::mime), field("micBuffers", &S::mic_buffers),
        field("sysBuffers", &S::sys_buffers), field("micLost", &S::mic_lost), field("sysLost", &S::sys_lost),
        field("micMeanDb", &S::mic_mean_db), field("micPeakDb", &S::mic_peak_db),
        field("sysMeanDb", &S::sys_mean_db), field("sysPeakDb", &S::sys_peak_db), field("source", &S::source),
        field("microphone", &S::microphone), field("system", &S::system),
        field("micSpeechDb", &S::mic_speech_db), field("micFloorDb", &S::mic_floor_db),
        field("micSpeechSec", &S::mic_speech_sec), field("sysHeard", &S::sys_heard),
        field("micSoundSec", &S::mic_sound_sec), field("sysSoundSec", &S::sys_sound_sec),
        field("sysPath", &S::sys_path), field("os", &S::os), field("outputs", &S::outputs));
    return info;
}

// The command answer of stop_capture. The "nothing supplies it" key is forced to null here.
std::string write_capture_summary(Summary summary);

}  // namespace mivo::records
