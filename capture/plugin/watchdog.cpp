/*
 * Keeps the open recording supplied with audio by checking it again and again and reopening halves
 * that stalled, went down or got another chosen device. A thread of its own loops over a wait, a
 * park that can be woken early and one check. The check runs the status tick under the capture
 * lock, settles on at most one cause and closes the halves concerned, then lets go of the lock
 * while new ones open. Once locked again, it installs them only if the same recording is still
 * there and not waiting for its stop. The session's rebuilding flag keeps a second rebuild out
 * meanwhile.
 */
#include "capture/plugin/watchdog.hpp"

#include <algorithm>
#include <cmath>

#include "capture/encode/capture_clock.hpp"
#include "capture/plugin/recorder.hpp"
#include "capture/plugin/recording_tick.hpp"
#include "capture/session/capture_log.hpp"
#include "capture/session/down_episodes.hpp"
#include "capture/session/fixed_decimals.hpp"
#include "capture/session/session_accounting.hpp"
#include "capture/session/session_levels.hpp"
#include "capture/session/track_levels.hpp"
#include "capture/session/watchdog_cell.hpp"
#include "capture/audio/capture_failure.hpp"
#include "capture/audio/device_choice_merge.hpp"
#include "capture/audio/device_timeline.hpp"
#include "capture/audio/half_pump.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::capture::plugin {
namespace {

using namespace std::chrono_literals;

std::string bool_text(bool b) { return b ? "true" : "false"; }

// An optional id as the log shows it: None, or Some("…") with quotes, backslashes and control
// characters escaped.
std::string quote_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // The comparison below needs the unsigned value: where char is signed, the bytes of a
        // non-ASCII letter are negative, would count as below 0x20 and be escaped.
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b == 0x7f) {
            static const char* hex = "0123456789abcdef";
            out += "\\u{";
            if (b >= 0x10) out += hex[b >> 4];
            out += hex[b & 0xf];
            out += '}';
        } else {
            out += c;
        }
    }
    return out + "\"";
}
std::string optional_id(const std::optional<std::string>& id) { return id ? "Some(" + quote_text(*id) + ")" : "None"; }

std::string missing_text(const std::optional<records::MicFailure>& f) {
    if (!f) return "None";
    switch (*f) {
        case records::MicFailure::NoDevice: return "Some(NoDevice)";
        case records::MicFailure::Denied: return "Some(Denied)";
        case records::MicFailure::Failed: return "Some(Failed)";
    }
    return "None";
}

// The wait doubles with each try and stops growing at the fifth: 1, 2, 4, 8, then 16 seconds for
// every later try. Zero is answered first because tries - 1 would wrap around in an unsigned
// number.
double backoff_secs(std::uint32_t tries) {
    if (tries == 0) return 0.0;
    return std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(tries - 1, 4)));
}

// Lets a stall's timeline line learn which applications were playing, on a thread of its own so that
// the watchdog never waits for the audio layer's walk.
void ask_what_is_playing_later(CaptureState& state, std::uint64_t recording_token, std::size_t line) {
    // Only a weak reference travels with the question, so a slow answer does not keep the state
    // alive. The token and the line number let the answer find its place, or be dropped if another
    // recording is open by then.
    std::weak_ptr<CaptureState> weak = state.weak_from_this();
    const bool sent = state.env.playing_apps_starter &&
                      state.env.playing_apps_starter([weak, recording_token, line] {
                          ask_what_is_playing(weak, recording_token, line);
                      });
    if (!sent) capture_log(LogLevel::warning, "nobody could be sent to ask what was playing");
}

// A capture that arrived for a recording that no longer wants it.
void release_new_capture(audio::RebuildResult& rebuilt) {
    // A failed rebuild brought nothing to release. The callers unlock the capture lock first, so
    // that closing the halves holds up nobody who waits for it.
    if (!rebuilt.capture) return;
    std::optional<audio::Capture> fresh(std::move(*rebuilt.capture));
    audio::release_capture(fresh);
}

// The microphone track keeps its first position and heard-from mark through a rebuild that kept the
// same microphone; another microphone starts them afresh. A poisoned mixer lock skips this.
void keep_first_mic_values(mix::MixerLock& mixer, const records::DeviceChoice& before,
                           const records::DeviceChoice& after) {
    // The caller holds the capture lock here, so the mixer lock is taken inside it. Code that took
    // the two in the opposite order could deadlock with this.
    auto m = mixer.lock();
    if (m.poisoned()) return;
    LevelTrack* mic = level_track_of(m->tracks[0].levels.get());
    if (!mic) return;
    const SavedFirstValues saved = take_saved_first_values(*mic);
    if (saved.present && records::same_mic_choice(before, after)) restore_first_values(*mic, saved);
}

}  // namespace

namespace {

// Pending when the chosen id differs from the one last asked for, or when that opening fell back
// to another device and a new choice has come since. The second case lets the same id be chosen
// again; the flag is cleared as a rebuild starts, so a fallback alone does not cause rebuild after
// rebuild.
bool mic_choice_pending(const RecordingSession& s, const records::DeviceChoice& devices) {
    return s.mic_on && (s.chosen_mic_uid != s.built_mic_uid || (devices.mic.fell_back && s.mic_choice_new));
}

bool sys_choice_pending(const RecordingSession& s, const records::DeviceChoice& devices) {
    return s.sys_on && (s.chosen_output_uid != s.built_output_uid || (devices.output.fell_back && s.sys_choice_new));
}

}  // namespace

bool device_choice_pending(const RecordingSession& s, const records::DeviceChoice& devices) {
    return mic_choice_pending(s, devices) || sys_choice_pending(s, devices);
}

// A half is kept only if it is wanted, running, not marked down and has no choice pending. With
// both wanted and only the sound down, the answer is {false, true}. A stall gets the same answer
// as a recording with no half worth keeping.
HalvesToOpen halves_to_open(bool stall, const RecordingSession& s, const records::DeviceChoice& devices,
                            bool want_mic, bool want_sys, bool mic_running, bool sys_running) {
    if (stall) return {};
    const bool keep_mic = want_mic && mic_running && !s.mic_down && !mic_choice_pending(s, devices);
    const bool keep_sys = want_sys && sys_running && !s.sys_down && !sys_choice_pending(s, devices);
    if (!keep_mic && !keep_sys) return {};
    return {want_mic && !keep_mic, want_sys && !keep_sys};
}

// The first rebuild is due at once; later ones wait for the backoff since the last rebuild of any
// cause. After three tries 4 seconds must have passed, so 3.9 is too early.
bool stall_rebuild_due(bool stalled, bool rebuilding, std::uint32_t tries, std::optional<double> since_last_rebuild) {
    if (!stalled || rebuilding) return false;
    if (!since_last_rebuild) return true;
    return *since_last_rebuild >= backoff_secs(tries);
}

// Puts the refusal where the device choice is shown and turns the microphone off in the session.
// With mic_on false a microphone choice no longer counts as pending, until a rebuild sets mic_on
// again from what opened.
void drop_refused_mic(RecordingSession& s, records::DeviceChoice& devices) {
    if (s.mic_failure.has_failure() && s.mic_failure.failure_class == FailureClass::denied && s.mic_down && s.mic_on) {
        devices.mic.missing = records::MicFailure::Denied;
        devices.mic.error = *s.mic_failure.failure_text;
        s.mic_on = false;
    }
}

// Chooses the pause before the next check: 100 ms during the first 5 seconds of a recording and
// for 5 seconds after device news or a capture event, otherwise 500 ms.
Nanos watchdog_wait(CaptureState& state) {
    auto g = state.lock();
    // Nothing open, nothing to check: the start of a recording wakes the watchdog (start_recording).
    if (!g->has_value()) return Nanos::max();
    const OpenRecording& rec = **g;
    if (secs_since(state.clock().boot(), rec.started) <= 5.0) return 100ms;
    // After the audio layer told of devices that came or went: a half that is down opens again
    // at once, even when the probe was busy with the news before.
    if (const std::int64_t news = rec.device_news_at->load(); news != 0 && state.clock().awake().count() - news <= 5'000'000'000)
        return 100ms;
    // A last event of 0 is taken as no event yet, so no age is worked out from it.
    if (rec.events && state.env.capture_ms) {
        const std::uint64_t last = rec.events->last_event_ms();
        if (last != 0) {
            auto age = secs_since_start(last, state.env.capture_ms());
            if (age && *age <= 5.0) return 100ms;
        }
    }
    return 500ms;
}

namespace {

bool watch_once(CaptureState& state, ProbeHandle& probe);

}  // namespace

bool run_capture_watchdog(CaptureState& state, ProbeHandle& probe) {
    // A half that went down or came back is told to those who show the recording's state (the tray).
    const HalvesDown before = capture_halves_down(state);
    const bool rebuilt = watch_once(state, probe);
    // watch_once has returned and its lock guard is gone, so a watcher can take the capture lock
    // itself. A half that went down and came back within the one check compares equal and is not
    // told.
    if (capture_halves_down(state) != before) state.recording_changed();
    return rebuilt;
}

namespace {

// One check of the open recording. True means that a rebuild was begun, even if it failed or its
// capture had to be released; false means that nothing was torn down.
bool watch_once(CaptureState& state, ProbeHandle& probe) {
    Clock& clock = state.clock();
    auto g = state.lock();
    if (!g->has_value()) return false;
    OpenRecording& rec = **g;
    RecordingSession& s = rec.session;

    const status::StatusTick tick = run_recording_tick(state, rec, true);
    const bool chosen = device_choice_pending(s, rec.devices);
    const std::optional<ProbeAnswer> answer = take_probe_answer(probe);
    std::optional<HalfHealth> health;
    if (rec.capture) health = audio::capture_health(*rec.capture);
    // These two calls come before the verdict because they bring the session up to date with the
    // halves' health and a refused microphone; the verdict would otherwise judge the state of the
    // previous check.
    session_check_halves(s, health, clock.boot());
    drop_refused_mic(s, rec.devices);
    // The probe works beside the recordings, so its answer can belong to an earlier one. Only an
    // answer carrying this recording's token counts in its statistics, and the verdict gets the
    // token for the same reason.
    if (answer && answer->recording_token == s.recording_token)
        half_stats_count_try(s.episodes, answer->microphone, answer->system, answer->yes, answer->seconds);
    const Instant checked = clock.boot();
    const WatchdogVerdict verdict =
        watchdog_verdict(s, tick, rec.want_mic, rec.want_sys, chosen, answer && answer->yes,
                         answer ? std::optional<std::uint64_t>(answer->recording_token) : std::nullopt, true,
                         sound_down_for(s, checked), checked);

    std::optional<double> since_last;
    if (s.last_rebuild_at) since_last = secs_since(checked, *s.last_rebuild_at);
    const bool blocked = s.rebuilding || !s.running_since || s.pending_stop;
    enum class Cause { none, choice, down, stall } cause = Cause::none;
    // A chosen device goes before a half that can open. Either of them, even when blocked, keeps
    // the stall branch from being looked at in this check.
    if (chosen || verdict.rebuild_now) {
        if (!blocked) cause = chosen ? Cause::choice : Cause::down;
    } else if (stall_rebuild_due(tick.stalled, s.rebuilding, s.stall_tries, since_last)) {
        cause = Cause::stall;
    }
    if (cause == Cause::none) {
        // Without a cause, the probe is sent to ask whether the halves in the verdict would open.
        // Its answer is collected by a later check, and the callback wakes the watchdog so that
        // this need not wait for the full pause.
        if (verdict.halves) {
            const bool sent = spawn_capture_probe(probe, state.env.sound, s.recording_token, verdict.halves->microphone,
                                                  verdict.halves->system, !chosen && !tick.stalled, s.chosen_mic_uid,
                                                  s.chosen_output_uid, [] { wake_capture_waiter(); });
            half_stats_count_result(s.episodes, verdict.halves->microphone, verdict.halves->system, sent);
        }
        // For a half that is down but was not asked about just now, the statistics keep the reason
        // that held it back.
        for (const Half half : {Half::mic, Half::system}) {
            const bool down = half == Half::mic ? s.mic_down : s.sys_down;
            bool due = false;
            if (verdict.halves) due = half == Half::mic ? verdict.halves->microphone : verdict.halves->system;
            if (!down || due) continue;
            if (auto code = rebuild_blocker(s, tick, half, checked)) half_stats_count_reason(s.episodes, half, *code);
        }
        return false;
    }

    // The halves opened again; the others keep running. Both without a capture to keep one of.
    HalvesToOpen open{true, true};
    if (rec.capture)
        open = halves_to_open(cause == Cause::stall, s, rec.devices, rec.want_mic, rec.want_sys,
                              audio::half_running(*rec.capture, Half::mic), audio::half_running(*rec.capture, Half::system));
    // With {false, true} the microphone runs on through the rebuild; with {true, true}, or without
    // a capture, everything is opened anew.
    const bool one_half = rec.capture && !(open.microphone && open.system);

    // Starting a rebuild.
    s.rebuilding = true;
    // Cleared while the lock is still held: a flag set during the unlocked opening below survives
    // and is seen by the next check.
    s.mic_choice_new = false;
    s.sys_choice_new = false;
    // Only the first rebuild sets this mark; further attempts find it set and leave it, so it
    // tells when the rebuilding began.
    if (tick.stalled && !s.rebuild_started) s.rebuild_started = session_elapsed_secs(s, clock.boot());
    const Instant now = clock.boot();
    if (cause == Cause::choice) {
        ++s.switches;
        if (!s.stalled && !tick.stalled) {
            s.move_pending = true;
            s.move_mark = tick.rebuilds_asked;
        }
        capture_log(LogLevel::info, "a device was chosen while the meeting was running — rebuilding onto it                  (mic " +
                    optional_id(s.chosen_mic_uid) + ", output " + optional_id(s.chosen_output_uid) + ")");
    } else if (cause == Cause::down) {
        if (verdict.try_anyway && !verdict.yes_here) {
            ++s.sys_blind_tries;
            half_stats_count_sound_event(s.episodes, true);
            const auto down_for = sound_down_for(s, now);
            capture_log(LogLevel::info, "the meeting's sound has been down " + fixed_decimals(down_for ? *down_for : 0.0, 0) +
                        "s without the machine saying it would open — trying anyway (try " +
                        std::to_string(s.sys_blind_tries) + ")");
        }
        if (verdict.halves && verdict.halves->microphone) s.mic_died_at = now;
        if (verdict.halves && verdict.halves->system) s.sys_died_at = now;
        capture_log(LogLevel::info, "a half that is down can open now — rebuilding to pick it up (mic down=" + bool_text(s.mic_down) +
                    " missing=" + missing_text(rec.devices.mic.missing) + ", output down=" + bool_text(s.sys_down) +
                    " missing=" + missing_text(rec.devices.output.missing) + ")");
    } else {
        ++s.restarts;
        // Taking the line number out of the session means that one stall line is asked about once,
        // however many attempts follow.
        if (const auto line = std::exchange(s.apps_line, std::nullopt))
            ask_what_is_playing_later(state, s.recording_token, *line);
        // Raised before the attempt, so the first failure is followed by a wait of 1 second and
        // the second by 2.
        ++s.stall_tries;
        s.last_rebuild_at = now;
        capture_log(LogLevel::warning, "capture has delivered nothing for " + fixed_decimals(tick.silent_secs, 1) + "s — rebuilding it (attempt " +
                    std::to_string(s.stall_tries) + ")");
    }

    // The rebuild: the old halves go under the lock, the new ones open without it.
    std::optional<double> event_age;
    if (rec.events && state.env.capture_ms) {
        const std::uint64_t last = rec.events->last_event_ms();
        if (last != 0) event_age = secs_since_start(last, state.env.capture_ms());
    }
    const Instant t0 = clock.awake();
    std::optional<audio::Capture> old;
    std::shared_ptr<audio::HalfSlots> kept_slots;
    HalfHealth health_now;
    if (one_half) {
        // The half that keeps running stays in the recording's capture meanwhile: a stop that comes
        // during the rebuild ends it as it ends any half.
        for (const Half half : {Half::mic, Half::system})
            if (half == Half::mic ? open.microphone : open.system) {
                const HalfHealth was = audio::stop_capture_half(*rec.capture, half);
                // Only the slot of the half just stopped is filled in; the slot of the running
                // half keeps its default.
                health_now.slots[half_index(half)] = was.slots[half_index(half)];
            }
        // This share keeps the slots alive even if a stop takes the capture away while the lock is
        // released.
        kept_slots = rec.capture->slots;
    } else {
        old = std::move(rec.capture);
        // An optional that was moved from still counts as filled. Without the reset the status
        // tick would be told that a capture exists during the whole rebuild.
        rec.capture.reset();
        if (old) {
            audio::capture_close(*old);
            health_now = audio::capture_health(*old);
        }
    }
    const Nanos teardown = clock.awake() - t0;
    session_note_half_health(s, health_now, clock.boot());
    const double elapsed = session_elapsed_secs(s, clock.boot());
    half_stats_count_and_stamp(s.episodes, open.microphone, open.system, elapsed);
    const records::DeviceChoice old_choice = rec.devices;
    const HalfAges ages = session_ages(s, clock.boot());
    const audio::RebuildRequest request{rec.source_id, s.chosen_mic_uid, s.chosen_output_uid,
                                        rec.want_mic && open.microphone, rec.want_sys && open.system};
    // After the unlock rec and s must not be touched, since a stop can take the recording out. The
    // shared pointer keeps the mixer alive for the opening, and the token tells later whether the
    // recording is still the same.
    mix::SharedMixer mixer = rec.mixer;
    const std::uint64_t token = s.recording_token;
    const bool was_stalled = tick.stalled;
    g.unlock();

    audio::RebuildResult rebuilt =
        audio::reopen_capture_with_deadline(state.env.sound, mixer, request, std::move(old), teardown, event_age, kept_slots);

    g = state.lock();
    if (!g->has_value()) {
        g.unlock();
        capture_log(LogLevel::info, "the recording ended while capture was being rebuilt");
        release_new_capture(rebuilt);
        return true;
    }
    OpenRecording& now_rec = **g;
    RecordingSession& n = now_rec.session;
    // While the lock was free, this recording may have ended and another begun. The token tells
    // them apart, so that the new meeting does not receive a capture built for the old one.
    if (n.recording_token != token) {
        g.unlock();
        capture_log(LogLevel::info, "a replacement capture arrived after its meeting had ended");
        release_new_capture(rebuilt);
        return true;
    }
    // Cleared before the failure and stop exits below; left set, it would block every further
    // rebuild of this recording.
    n.rebuilding = false;
    // Read before the old capture's health is noted, so that only a half which this note turns
    // from up to down is counted as newly down.
    const bool mic_was_down = n.mic_down;
    const bool sys_was_down = n.sys_down;
    session_note_half_health(n, rebuilt.old_health, clock.boot());
    half_stats_note_first(n.episodes, elapsed, n.mic_down && !mic_was_down, n.sys_down && !sys_was_down, ages);
    const double opened_in = std::chrono::duration<double>(rebuilt.opened_in).count();
    half_stats_add_seconds(n.episodes, open.microphone, open.system, opened_in);
    if ((was_stalled || cause == Cause::choice) && n.stalled) {
        if (n.timing.attempts == 0) n.timing.machine_said_secs_before = rebuilt.device_event_age;
        ++n.timing.attempts;
        n.timing.teardown_secs += std::chrono::duration<double>(rebuilt.closed_after).count();
        n.timing.open_secs += opened_in;
    }
    // The backoff starts again from the end of the attempt: an opening that took 3 seconds does
    // not use up the 1 second wait after the first try.
    n.last_rebuild_at = clock.boot();
    // This keeps the id that was asked for, not the device that opened, and it is set even if the
    // opening failed. Otherwise the choice would stay pending and each check would rebuild again.
    if (open.microphone) n.built_mic_uid = request.mic_uid;
    if (open.system) n.built_output_uid = request.output_uid;
    if (!rebuilt.capture) {
        n.last_failure_text = audio::capture_error_text(rebuilt.capture.error());
        capture_log(LogLevel::warning, "capture would not rebuild: " + *n.last_failure_text);
        return true;
    }
    // A stop came during the opening and the recording now waits for its end; installing the
    // capture would bring in audio after that stop.
    if (n.pending_stop) {
        g.unlock();
        capture_log(LogLevel::info, "a replacement capture arrived after Спри");
        release_new_capture(rebuilt);
        return true;
    }
    audio::Capture& fresh = *rebuilt.capture;
    // The new half can only join a capture that is still there; adopt_halves below dereferences
    // it.
    if (one_half && !now_rec.capture) {
        g.unlock();
        capture_log(LogLevel::info, "the capture ended while one of its halves was being opened again");
        release_new_capture(rebuilt);
        return true;
    }
    now_rec.probe = std::make_shared<status::PlayingProbe>();
    // Only a half that was opened can have moved, so the log repeats the old name for a kept one.
    // A chosen switch is left out of device_changes because it was already counted in switches.
    const bool mic_moved = open.microphone && old_choice.mic.name != fresh.devices.mic.name;
    const bool output_moved = open.system && old_choice.output.name != fresh.devices.output.name;
    if (cause != Cause::choice && (mic_moved || output_moved)) {
        ++n.device_changes;
        capture_log(LogLevel::info, "the devices moved: mic " + quote_text(old_choice.mic.name) + " -> " +
                    quote_text(open.microphone ? fresh.devices.mic.name : old_choice.mic.name) + ", output " +
                    quote_text(old_choice.output.name) + " -> " + quote_text(open.system ? fresh.devices.output.name : old_choice.output.name));
    }
    if (open.microphone) keep_first_mic_values(*mixer, old_choice, fresh.devices);
    if (!fresh.devices.mic.error.empty()) n.last_failure_text = fresh.devices.mic.error;
    if (!fresh.devices.output.error.empty()) n.last_failure_text = fresh.devices.output.error;
    // The last use of fresh.devices: both branches below move fresh away, so whatever needs its
    // devices must come before them.
    audio::merge_device_choice(now_rec.devices, fresh.devices, open.microphone, open.system);
    if (one_half)
        audio::adopt_halves(*now_rec.capture, std::move(fresh), open.microphone, open.system);
    else
        now_rec.capture.emplace(std::move(fresh));
    const audio::Capture& now_capture = *now_rec.capture;
    // The session follows what is live, not what was wanted: if only the sound opened, mic_on
    // becomes false.
    n.mic_on = now_capture.mic_live;
    n.sys_on = now_capture.system_live;
    session_close_stall(n, now_capture.mic_live, now_capture.system_live, clock.boot());
    capture_log(LogLevel::info, std::string("capture rebuilt") +
                (one_half ? (open.microphone ? " (the meeting's sound kept running)" : " (the microphone kept running)") : "") +
                ": mic=" + bool_text(now_capture.mic_live) + ", system=" + bool_text(now_capture.system_live));
    return true;
}

}  // namespace

void ask_what_is_playing(const std::weak_ptr<CaptureState>& weak, std::uint64_t recording_token, std::size_t line) {
    const auto state = weak.lock();
    if (!state || !state->env.playing_apps) return;
    // The applications are asked for before the lock is taken, so a slow answer does not hold up
    // the recording. The token check then drops names meant for a recording that has ended.
    const std::vector<std::string> names = state->env.playing_apps();
    auto g = state->lock();
    if (g->has_value() && (*g)->session.recording_token == recording_token)
        audio::set_stall_line_apps((*g)->session, line, names);
}

void start_capture_watchdog(std::shared_ptr<CaptureState> state) {
    auto t = try_spawn_named("mivo-capture-watchdog", [state] {
        ProbeHandle probe;
        probe.clock = &state->clock();
        // Registered before the first park, so that a wake finds this thread.
        watchdog_cell().register_current_thread();
        for (;;) {
            // With no recording open the wait is the longest possible, so the thread sleeps until
            // it is woken. The capture lock is already released when it parks.
            const Nanos wait = watchdog_wait(*state);
            watchdog_cell().park(state->clock(), wait);
            run_capture_watchdog(*state, probe);
        }
    });
    if (!t) {
        capture_log(LogLevel::warning, "the capture watchdog would not start: " + t.error());
        return;
    }
    // The loop has no exit, so the thread is never joined. The shared pointer captured by its
    // function keeps the state alive for it.
    t->detach();
}

}  // namespace mivo::capture::plugin
