/*
 * Builds the summary of a stopped recording by laying the finished file's figures, the session's
 * counters and the caller's readings side by side in one record. It changes nothing but the record
 * it returns. The figures and the session are held by reference in SummaryInputs, so they must
 * stay alive during the call. The device timeline, device events and down time texts are worked
 * out from the session here, while nearly everything else is copied as it stands.
 */
#include "capture/plugin/run_summary.hpp"

#include "capture/session/down_episodes.hpp"
#include "capture/audio/device_timeline.hpp"

namespace mivo::capture::plugin {

records::Summary build_run_summary(const SummaryInputs& in) {
    const mix::RunFigures& f = in.figures;
    const RecordingSession& s = in.session;
    records::Summary r;
    r.path = f.path;
    r.file_duration_sec = f.file_duration_sec;
    r.wall_clock_sec = in.wall_clock_sec;
    r.paused_sec = s.paused_secs;
    r.pauses = s.pauses;
    r.slept_sec = s.awake.slept_secs;
    r.sleeps = s.awake.sleeps;
    r.lost_sec = f.lost_sec;
    r.bytes = f.bytes;
    r.stalls = s.stalls;
    r.halves_died = s.halves_died;
    r.halves_back = s.halves_back;
    r.restarts = s.restarts;
    r.restarts_recovered = s.restarts_recovered;
    r.gaps = f.gaps;
    r.longest_gap_sec = f.longest_gap_sec;
    for (const auto& [start, length] : f.gaps_at) r.gaps_at.push_back({start, length});
    r.mic_sec = f.mic_sec;
    r.sys_sec = f.sys_sec;
    r.mic_late_sec = f.mic_late_sec;
    r.sys_late_sec = f.sys_late_sec;
    r.reanchors = f.reanchors;
    r.mic_rate = f.mic_rate;
    r.positions_counted = f.positions_counted;
    r.clocks_refused = f.clocks_refused;
    r.device_changes = s.device_changes;
    r.switches = s.switches;
    r.switch_lost_sec = s.switch_lost_secs;
    r.last_restart_error = s.last_failure_text.value_or("");
    // Failed writes are never dropped silently: they stand beside the restart text.
    if (in.write_failure) {
        const std::string line = mix::write_failure_line(*in.write_failure, in.write_failures);
        // With the restart text "A" and the write line "B" the result is "A | B"; without a
        // restart text the write line stands alone, with no separator.
        r.last_restart_error = r.last_restart_error.empty() ? line : r.last_restart_error + " | " + line;
        r.write_lost_sec = f.write_lost_sec;
    }
    // A slow disk is told beside: what it cost, if anything, is in writeLostSec.
    if (f.disk_slowest_sec > 0) {
        r.disk_slow_sec = f.disk_slow_sec;
        r.disk_slowest_sec = f.disk_slowest_sec;
        // After a failed write the figure is already set above; this covers a recording with a
        // slow disk and no write failure to report.
        if (!r.write_lost_sec) r.write_lost_sec = f.write_lost_sec;
    }
    r.stall_heard = audio::device_timeline_text(s);
    r.stall_playing = audio::device_events_text(s);
    r.back_worst_sec = s.back_worst_secs;
    r.slowest_sound_sec = std::nullopt;
    // When the session holds no longest microphone episode, both fields stay as a new Summary has
    // them. The sound's fields below follow the same rule.
    if (s.longest_mic) {
        r.mic_down_sec = s.longest_mic->duration;
        r.mic_reopen_sec = s.longest_mic->reopen_secs;
    }
    if (s.longest_sys) {
        r.sys_down_sec = s.longest_sys->duration;
        r.sys_reopen_sec = s.longest_sys->reopen_secs;
    }
    r.half_back = down_time_report(s);
    r.mime = "audio/ogg";
    r.mic_buffers = f.mic_buffers;
    r.sys_buffers = f.sys_buffers;
    r.mic_lost = f.mic_lost;
    r.sys_lost = f.sys_lost;
    r.mic_mean_db = static_cast<double>(f.mic_mean_db);
    r.mic_peak_db = static_cast<double>(f.mic_peak_db);
    r.sys_mean_db = static_cast<double>(f.sys_mean_db);
    r.sys_peak_db = static_cast<double>(f.sys_peak_db);
    r.source = in.source;
    r.microphone = in.microphone;
    r.system = in.system;
    r.mic_speech_db = static_cast<double>(in.mic_levels.speech_db);
    r.mic_floor_db = static_cast<double>(in.mic_levels.floor_db);
    r.mic_speech_sec = in.mic_levels.speech_sec;
    r.sys_heard = in.sys_heard;
    r.mic_sound_sec = f.mic_sound_sec;
    r.sys_sound_sec = f.sys_sound_sec;
    r.sys_path = f.sys_path;
    r.os = in.os;
    r.outputs = in.outputs;
    return r;
}

}  // namespace mivo::capture::plugin
