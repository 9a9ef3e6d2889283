/*
 * Turns the mixer's counters and the session's marks into one status reading. Each tick copies the
 * mixer's figures in one hold of its lock, then compares them with the marks earlier ticks left in
 * the session to find progress, open or close a stall and judge each half live or silent. The
 * order matters: progress closes an old stall before silence can open a new one, and the mixer's
 * lock must be free by then, because closing a stall takes it again. live_status then joins the
 * tick with the session's flags.
 */
#include "capture/status/status_tick.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "capture/session/capture_log.hpp"
#include "capture/session/fixed_decimals.hpp"
#include "capture/session/session_accounting.hpp"
#include "capture/session/session_levels.hpp"
#include "capture/session/track_levels.hpp"
#include "capture/audio/device_timeline.hpp"
#include "core/runtime/saturate.hpp"

namespace mivo::capture::status {

namespace {

// Track positions count frames at this rate, so 48,000 frames make one second in the conversions
// below.
constexpr double kRate = 48'000.0;
constexpr double kProgressStep = 0.05;
constexpr double kLiveSecs = 3.0;
constexpr double kProbeQuietSecs = 10.0;
constexpr double kElsewhereQuietSecs = 30.0;
// Two ask periods, so a single missed or late answer does not make the finding stale.
constexpr std::uint64_t kElsewhereFreshMs = 10'000;
constexpr std::uint64_t kElsewhereRunMs = 15'000;
constexpr std::uint32_t kFewSoundSecs = 30;
constexpr double kHoldTrackSecs = 300.0;
constexpr double kHoldQuietSecs = 60.0;
constexpr double kMicZeroSecs = 20.0;
// Caps the list of single gaps only; the gap count and the longest gap go on past it.
constexpr std::size_t kMaxStallFigures = 12;
const char* const kMovedCause = "\xD0\xBC\xD0\xB8\xD0\xB2 took the capture down for a device that was chosen";

// What the tick reads from the mixer under its lock.
struct MixerView {
    std::uint64_t mic_end = 0;
    std::uint64_t sys_end = 0;
    std::uint64_t sys_sound_end = 0;
    bool mic_started = false;
    std::uint64_t mic_first = 0;
    std::uint64_t mic_sound_end = 0;
    std::uint64_t mic_heard_from = 0;
    std::uint32_t sys_sound_secs = 0;
    std::array<float, 2> peaks{0.0f, 0.0f};
    std::uint64_t rebuilds_asked = 0;
    std::uint64_t rebuilds_applied = 0;
    std::uint64_t glue_count = 0;
    std::uint32_t mic_speech_secs = 0;
    std::optional<std::string> write_failure;
    capture::WriteState writes;
};

// Everything is copied in one hold of the lock, so the figures belong to the same moment. Track 0
// is the microphone and track 1 the meeting's sound. The lock is released on return, which lets
// the tick call session_end_stall later.
MixerView read_mixer(mix::MixerLock& lock, bool decay) {
    auto m = lock.lock_or_fault("mixer");
    MixerView v;
    v.mic_end = m->tracks[0].end;
    v.sys_end = m->tracks[1].end;
    if (const LevelTrack* mic = level_track_of(m->tracks[0].levels.get())) {
        v.mic_started = mic->started;
        v.mic_first = mic->first_position;
        v.mic_sound_end = mic->last_sound_end;
        v.mic_heard_from = mic->heard_from;
        v.mic_speech_secs = level_snapshot(*mic).speech_sec;
    }
    if (const LevelTrack* sys = level_track_of(m->tracks[1].levels.get())) {
        v.sys_sound_end = sys->last_sound_end;
        v.sys_sound_secs = sys->sound_seconds;
    } else if (m->tracks[1].levels) {
        // Levels of another kind give only the seconds of sound; sys_sound_end stays 0, so the
        // quiet time is then counted from the track's start.
        v.sys_sound_secs = m->tracks[1].levels->totals().sound_seconds;
    }
    v.rebuilds_asked = m->rebuilds_asked;
    v.rebuilds_applied = m->rebuilds_applied;
    v.glue_count = m->glue_count;
    v.peaks = mix::read_peaks(*m, decay);
    v.write_failure = mix::write_failure_line(*m);
    if (m->sink) v.writes = m->sink->write_state();
    return v;
}

double peak_shown(float p) { return records::reported_peak(p); }

bool recent_device_event(const DeviceEventList* events, std::uint64_t now_ms) {
    if (!events) return false;
    const std::uint64_t stamp = events->last_event_ms();
    if (stamp == 0) return false;
    // A stamp ahead of now_ms counts as age 0 instead of wrapping round the unsigned subtraction.
    const double age = now_ms >= stamp ? static_cast<double>(now_ms - stamp) / 1000.0 : 0.0;
    return age <= kDeviceEventRecentSecs;
}

// Where the sound plays instead: the probe's last answer when it is fresh, the meeting's sound has
// been quiet for more than 30 s and the same answer has been seen for at least 15 s without a break.
std::optional<records::CaptureSource> elsewhere_of(PlayingProbe& probe, double sys_quiet, std::uint64_t now_ms) {
    if (sys_quiet <= kElsewhereQuietSecs) return std::nullopt;
    auto g = probe.answer.lock();
    if (g.poisoned() || !g->answer) return std::nullopt;
    // The first test keeps the unsigned difference from wrapping when the answer is newer than
    // this tick's clock reading.
    if (now_ms < g->seen_ms || now_ms - g->seen_ms > kElsewhereFreshMs) return std::nullopt;
    // Seen from 100,000 to 115,000 ms, an answer has run exactly 15,000 ms and passes; at one ask
    // per 5 s that takes at least four asks.
    if (g->seen_ms < g->since_ms || g->seen_ms - g->since_ms < kElsewhereRunMs) return std::nullopt;
    return g->answer;
}

void ask_probe(TickContext& ctx, std::uint64_t now_ms) {
    (void)ask_probe_if_due(ctx.probe, now_ms, ctx.query, ctx.capture_ms, ctx.starter);
}

// A probe whose thread has been under way too long is given up for a fresh one.
void drop_hung_probe(TickContext& ctx, std::uint64_t now_ms) {
    if (!ctx.probe->running.load()) return;
    const std::uint64_t started = ctx.probe->started_ms.load();
    // ctx.probe refers to the owner's pointer, so the replacement outlasts this tick. The fresh
    // probe is neither running nor ever asked, and so is due at once.
    if (now_ms > started && now_ms - started > kProbeLimitMs) ctx.probe = std::make_shared<PlayingProbe>();
}

}  // namespace

// Does not wait for the ask it may start: the value is what the last finished query stored, and
// false for a fresh probe.
bool playing_probe_in_call(TickContext& ctx) {
    ask_probe(ctx, ctx.capture_ms ? ctx.capture_ms() : 0);
    return ctx.probe->in_call.load();
}

void session_end_stall(RecordingSession& s, mix::MixerLock& mixer, Instant now, bool meeting_ended) {
    if (!s.stalled) return;
    s.stalled = false;
    // Measured from the last progress, so callers must run this before they move progress_elapsed
    // forward.
    const double lost = std::max(0.0, session_elapsed_secs(s, now) - s.progress_elapsed);
    // The rebuild mark, its timing and the line index are taken out and reset together, so the
    // next stall cannot inherit them.
    const std::optional<double> rebuild_started = std::exchange(s.rebuild_started, std::nullopt);
    const RebuildTiming timing = std::exchange(s.timing, RebuildTiming{});
    const std::optional<std::size_t> line = std::exchange(s.open_line, std::nullopt);
    if (s.move_pending) {
        // Time lost to a device move is also summed apart, even when the meeting ended before the
        // move was done.
        s.switch_lost_secs += lost;
        if (meeting_ended)
            audio::close_stall_line_meeting_ended(s, line, lost);
        else
            audio::close_stall_line_after_device_move(s, line, lost, timing);
    } else if (meeting_ended) {
        audio::close_stall_line_meeting_ended(s, line, lost);
    } else if (rebuild_started) {
        // Only the time since the rebuild began is charged to it: progress at 100 s, rebuild at
        // 104 s and sound back at 106.5 s give lost 6.5 and after 2.5. The clamps cover a rebuild
        // marked before the last progress.
        const double after = std::max(0.0, lost - std::max(0.0, *rebuild_started - s.progress_elapsed));
        audio::close_stall_line_after_rebuild(s, line, after, timing);
    } else {
        audio::close_stall_line_by_itself(s, line, lost);
    }
    auto m = mixer.lock();
    if (m.poisoned()) return;  // the stall figures are skipped; the line is booked
    if (lost > 0) {
        const auto frames = saturating_cast<std::uint64_t>(std::round(lost * kRate));
        m->longest_gap = std::max(m->longest_gap, frames);
        ++m->gap_count;
        if (std::isfinite(s.progress_elapsed) && s.progress_elapsed >= 0 && m->gaps_at.size() < kMaxStallFigures)
            m->gaps_at.emplace_back(s.progress_elapsed, lost);
    }
}

StatusTick capture_status_tick(TickContext& ctx, bool keep_levels) {
    RecordingSession& s = ctx.session;
    // 1. Machine sleep.
    machine_sleep_seconds(s, ctx.clock);
    // Session marks use the boot clock, while device events and the probe use the capture clock in
    // milliseconds; the two must not be mixed.
    const Instant now = ctx.clock.boot();
    const std::uint64_t now_ms = ctx.capture_ms ? ctx.capture_ms() : 0;

    // 2. The mixer's counters (peaks decayed unless kept).
    const MixerView v = read_mixer(ctx.mixer, !keep_levels);

    // 3. A microphone that has delivered only exact zeroes.
    const bool mic_heard = v.mic_started && v.mic_sound_end > v.mic_heard_from;
    // Counted from the microphone's first position, so a late start is not held against it: first
    // 96,000 and end 1,104,000 give 21 s, past the 20 s limit. Once sound is heard this is 0.
    const double mic_zero_secs =
        v.mic_started && !mic_heard && v.mic_end > v.mic_first ? static_cast<double>(v.mic_end - v.mic_first) / kRate : 0.0;

    // 4. Late audio glued on: the machine stopped and capture came back by itself.
    bool glued = false;
    if (v.glue_count > s.glued_seen) {
        // Remembers the glues already handled, so one glue counts as progress in one tick only.
        s.glued_seen = v.glue_count;
        glued = true;
        if (!s.stalled) {
            const double lag = std::max(0.0, session_elapsed_secs(s, now) - s.progress_elapsed);
            if (lag > kStallSecs) {
                // This stall is opened without a timeline line and closed by step 5 in the same
                // tick, which books the lag in the mixer's gap figures.
                s.stalled = true;
                ++s.stalls;
                capture_log(LogLevel::info, "the machine stopped for " + fixed_decimals(lag, 0) + "s and capture came back on its own");
            }
        }
    }

    // 5. Progress.
    const double written = static_cast<double>(std::max(v.mic_end, v.sys_end)) / kRate;
    // A rebuild applied after the move's mark counts as progress even if no new audio has been
    // written yet.
    const bool moved = s.move_pending && v.rebuilds_applied > s.move_mark;
    if (written > s.progress_written + kProgressStep || glued || moved) {
        s.progress_written = written;
        // Must come before the lines below: it reads the old progress_elapsed for the time lost,
        // and move_pending to choose how the line is closed.
        session_end_stall(s, ctx.mixer, now, false);
        if (moved) s.move_pending = false;
        s.last_progress_at = now;
        s.progress_elapsed = session_elapsed_secs(s, now);
        // Sound that returns after restart attempts counts as one recovery, however many tries it
        // took.
        if (s.stall_tries > 0) {
            ++s.restarts_recovered;
            s.stall_tries = 0;
        }
    }

    // 6.-8. Silence and stalls.
    const double silent = secs_since(now, s.last_progress_at);
    const double threshold = recent_device_event(ctx.events, now_ms) ? kQuickStallSecs : kStallSecs;
    const bool active = s.running_since.has_value() && !s.pending_stop;
    const bool stalled_now = active && silent > threshold;
    // Only the tick that first sees the stall writes a line; s.stalled holds later ticks back
    // until progress ends it.
    if (stalled_now && !s.stalled) {
        s.stalled = true;
        const std::string report = ctx.events ? device_events_report(*ctx.events, now_ms) : std::string();
        std::string cause;
        if (s.move_pending) {
            cause = kMovedCause;
            if (!report.empty()) cause += "; " + report;
        } else {
            // A device move is not counted as a stall of its own.
            ++s.stalls;
            cause = report.empty() ? "the machine announced nothing" : report;
        }
        std::string line = fixed_decimals(session_elapsed_secs(s, now), 1) + "s in, " + fixed_decimals(silent, 1) +
                           "s silent \xE2\x80\x94 " + cause;
        capture_log(LogLevel::warning, "the sound stopped: " + line);
        const auto index = audio::open_stall_line(s, std::move(line));
        s.apps_line = index;
        // open_line tells session_end_stall which line to close and is cleared there; apps_line is
        // left standing.
        s.open_line = index;
    }

    // 9. Advance marks.
    if (v.mic_end > s.mic_seen) {
        s.mic_seen = v.mic_end;
        s.mic_advanced_at = now;
    }
    if (v.sys_end > s.sys_seen) {
        s.sys_seen = v.sys_end;
        s.sys_advanced_at = now;
    }

    // 10. Liveness.
    const bool mic_live = s.mic_on && (!active || secs_since(now, s.mic_advanced_at) <= kLiveSecs);
    // As with the microphone, a half that is switched on counts as live while paused or stopping,
    // since its track need not advance then.
    const bool sys_live = s.sys_on && (!active || secs_since(now, s.sys_advanced_at) <= kLiveSecs);
    // Measured in track positions, not clock time, so it does not grow while the track stands
    // still.
    const double sys_quiet = v.sys_end > v.sys_sound_end ? static_cast<double>(v.sys_end - v.sys_sound_end) / kRate : 0.0;

    // 11. The playing probe.
    std::optional<records::CaptureSource> elsewhere;
    if (ctx.capture_exists && active) {
        // Comes before the ask, because a probe still marked running would block it.
        drop_hung_probe(ctx, now_ms);
        // Asking begins at 10 s of quiet, well before the 30 s elsewhere_of requires, so the 15 s
        // run of equal answers can be complete by then.
        if (sys_live && sys_quiet >= kProbeQuietSecs) ask_probe(ctx, now_ms);
        if (sys_live) elsewhere = elsewhere_of(*ctx.probe, sys_quiet, now_ms);
    } else {
        ctx.probe = std::make_shared<PlayingProbe>();
    }

    // 12. Silence of the meeting's sound held for a reason outside the capture.
    const bool few_sound = v.sys_sound_secs < kFewSoundSecs;
    const bool running = ctx.capture_exists && active;
    if (!running || !few_sound || s.sys_silent_hold) {
        // This branch only keeps or clears a hold: running with few sounds gets here only when it
        // is already set. It survives pauses and ends once 30 s of sound have been heard.
        s.sys_silent_hold = (running && few_sound) || (few_sound && s.sys_silent_hold);
    } else if (static_cast<double>(v.sys_end) / kRate > kHoldTrackSecs && sys_quiet > kHoldQuietSecs) {
        // Reached, for example, with a track of 301 s, 12 s of sound in all and 61 s of quiet.
        // While no call is found, each such tick tries again.
        s.sys_silent_hold = playing_probe_in_call(ctx);
    }

    // The disk: a write under way for a second or more is told once, in the log.
    const codec::DiskSlowness& slow = v.writes.slowness;
    if (slow.now_secs && !s.disk_slow_told) {
        s.disk_slow_told = true;
        capture_log(LogLevel::warning, "the disk is slow: a write of the recording has taken " + fixed_decimals(*slow.now_secs, 1) +
                    "s so far; " + fixed_decimals(static_cast<double>(v.writes.waiting_samples) / kRate, 1) +
                    "s of sound wait in memory");
    } else if (!slow.now_secs && s.disk_slow_told) {
        // Rearms the warning for the next slow write.
        s.disk_slow_told = false;
        capture_log(LogLevel::info, "the disk took the recording's pages again (the slowest write took " +
                    fixed_decimals(slow.longest_secs, 1) + "s)");
    }

    // 13. The result.
    StatusTick t;
    t.sources.mic = s.mic_on;
    t.sources.sys = s.sys_on;
    t.sources.mic_live = mic_live;
    t.sources.sys_live = sys_live;
    t.sources.mic_silent = mic_live && active && mic_zero_secs > kMicZeroSecs;
    // A known place where the sound plays instead takes precedence, so the two are not reported
    // together.
    t.sources.sys_silent = s.sys_silent_hold && active && sys_live && !elsewhere;
    t.sources.mic_ever_heard = mic_heard;
    t.sources.sys_ever_heard = v.sys_sound_end != 0;
    t.sources.sys_heard_sec = static_cast<double>(v.sys_sound_end) / kRate;
    t.sources.sys_elsewhere = std::move(elsewhere);
    t.sources.mic_speech_sec = v.mic_speech_secs;
    t.written_secs = written;
    t.silent_secs = silent;
    t.level = peak_shown(v.peaks[0]);
    t.mic_level = peak_shown(v.peaks[1]);
    t.rebuilds_asked = v.rebuilds_asked;
    t.stalled = stalled_now;
    // Also true while sound flows normally, as silent is then near 0.
    t.recovering = silent < kRecoveringSecs;
    t.write_failure = v.write_failure;
    t.write_waiting_secs = static_cast<double>(v.writes.waiting_samples) / kRate;
    t.write_lost_secs = static_cast<double>(v.writes.given_up_samples) / kRate;
    // Finished slow writes plus the one under way: 4 s and 1.5 s give 5.5 s.
    if (slow.any()) t.disk_slow_secs = slow.slow_secs + slow.now_secs.value_or(0.0);
    t.disk_slow_now = slow.now_secs.has_value();
    return t;
}

records::LiveStatus live_status(const RecordingSession& s, const StatusTick& tick, double elapsed_secs,
                                const OpenRecording& recording) {
    records::LiveStatus st;
    st.recording = !s.pending_stop;
    st.split = s.split;
    st.paused = !s.running_since.has_value();
    st.elapsed_sec = elapsed_secs;
    st.written_sec = tick.written_secs;
    st.level = tick.level;
    st.mic_level = tick.mic_level;
    st.stalled = tick.stalled;
    st.recovering = tick.recovering;
    st.pending_stop = s.pending_stop;
    st.sources = tick.sources;
    st.devices = recording.devices;
    st.meeting_id = recording.meeting_id;
    st.started_at = s.started_at_ms;
    st.path = recording.path;
    st.write_error = tick.write_failure;
    // The waiting and lost seconds are filled in only beside a write failure or a slow disk;
    // otherwise they keep their defaults.
    if (st.write_error || tick.disk_slow_secs) {
        st.write_waiting_sec = tick.write_waiting_secs;
        st.write_lost_sec = tick.write_lost_secs;
    }
    st.disk_slow_sec = tick.disk_slow_secs;
    if (tick.disk_slow_now) st.disk_slow_now = true;
    return st;
}

records::LiveStatus idle_live_status() {
    records::LiveStatus st;
    st.recovering = true;
    return st;
}

std::string capture_status_idle_answer() { return records::write_capture_live_status(idle_live_status()); }

}  // namespace mivo::capture::status
