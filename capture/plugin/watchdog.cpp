#include "capture/plugin/watchdog.hpp"

#include <algorithm>
#include <cmath>

#include "capture/encode/capture_clock.hpp"
#include "capture/plugin/recording_tick.hpp"
#include "capture/session/capture_log.hpp"
#include "capture/session/down_episodes.hpp"
#include "capture/session/fixed_decimals.hpp"
#include "capture/session/session_accounting.hpp"
#include "capture/session/watchdog_cell.hpp"
#include "capture/windows/capture_failure.hpp"
#include "capture/windows/device_choice_merge.hpp"
#include "src/runtime/named_thread.hpp"

namespace mivo::capture::plugin {
namespace {

using namespace std::chrono_literals;

std::string bool_text(bool b) { return b ? "true" : "false"; }

// An optional id as the log shows it: None, or Some("…") with quotes, backslashes and control
// characters escaped.
std::string quote_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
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

double backoff_secs(std::uint32_t tries) {
    if (tries == 0) return 0.0;
    return std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(tries - 1, 4)));
}

}  // namespace

bool device_choice_pending(const RecordingSession& s, const records::DeviceChoice& devices) {
    if (s.mic_on && (s.chosen_mic_uid != s.built_mic_uid || (devices.mic_fell_back && s.mic_choice_new))) return true;
    if (s.sys_on && (s.chosen_output_uid != s.built_output_uid || (devices.output_fell_back && s.sys_choice_new)))
        return true;
    return false;
}

bool stall_rebuild_due(bool stalled, bool rebuilding, std::uint32_t tries, std::optional<double> since_last_rebuild) {
    if (!stalled || rebuilding) return false;
    if (!since_last_rebuild) return true;
    return *since_last_rebuild >= backoff_secs(tries);
}

void drop_refused_mic(RecordingSession& s, records::DeviceChoice& devices) {
    if (s.mic_failure.has_failure() && s.mic_failure.failure_class == FailureClass::denied && s.mic_down && s.mic_on) {
        devices.mic_missing = records::MicFailure::Denied;
        devices.mic_error = *s.mic_failure.failure_text;
        s.mic_on = false;
    }
}

Nanos watchdog_wait(CaptureState& state) {
    auto g = state.lock();
    if (!g->has_value()) return 500ms;
    const OpenRecording& rec = **g;
    if (secs_since(state.clock().boot(), rec.started) <= 5.0) return 100ms;
    if (rec.events && state.env.capture_ms) {
        const std::uint64_t last = rec.events->last_event_ms();
        if (last != 0) {
            auto age = secs_since_start(last, state.env.capture_ms());
            if (age && *age <= 5.0) return 100ms;
        }
    }
    return 500ms;
}

bool run_capture_watchdog(CaptureState& state, ProbeHandle& probe) {
    Clock& clock = state.clock();
    auto g = state.lock();
    if (!g->has_value()) return false;
    OpenRecording& rec = **g;
    RecordingSession& s = rec.session;

    const status::StatusTick tick = run_recording_tick(state, rec, true);
    const bool chosen = device_choice_pending(s, rec.devices);
    const std::optional<ProbeAnswer> answer = take_probe_answer(probe);
    std::optional<HalfHealth> health;
    if (rec.capture) health = win::capture_health(*rec.capture);
    session_check_halves(s, health, clock.boot());
    drop_refused_mic(s, rec.devices);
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
    if (chosen || verdict.rebuild_now) {
        if (!blocked) cause = chosen ? Cause::choice : Cause::down;
    } else if (stall_rebuild_due(tick.stalled, s.rebuilding, s.stall_tries, since_last)) {
        cause = Cause::stall;
    }
    if (cause == Cause::none) {
        if (verdict.halves) {
            const bool sent = spawn_capture_probe(probe, s.recording_token, verdict.halves->microphone,
                                                  verdict.halves->system, !chosen && !tick.stalled, s.chosen_mic_uid,
                                                  s.chosen_output_uid, [] { wake_capture_waiter(); });
            half_stats_count_result(s.episodes, verdict.halves->microphone, verdict.halves->system, sent);
        }
        for (int half = 0; half < 2; ++half) {
            const bool down = half == 0 ? s.mic_down : s.sys_down;
            bool due = false;
            if (verdict.halves) due = half == 0 ? verdict.halves->microphone : verdict.halves->system;
            if (!down || due) continue;
            if (auto code = rebuild_blocker(s, tick, half, checked)) half_stats_count_reason(s.episodes, half, *code);
        }
        return false;
    }

    // Starting a rebuild.
    s.rebuilding = true;
    s.mic_choice_new = false;
    s.sys_choice_new = false;
    if (tick.stalled && !s.rebuild_started) s.rebuild_started = session_elapsed_secs(s, clock.boot());
    const Instant now = clock.boot();
    if (cause == Cause::choice) {
        ++s.switches;
        if (!s.stalled && !tick.stalled) {
            s.move_pending = true;
            s.move_mark = tick.rebuilds_asked;
        }
        capture_log("a device was chosen while the meeting was running — rebuilding onto it                  (mic " +
                    optional_id(s.chosen_mic_uid) + ", output " + optional_id(s.chosen_output_uid) + ")");
    } else if (cause == Cause::down) {
        if (verdict.try_anyway && !verdict.yes_here) {
            ++s.sys_blind_tries;
            half_stats_count_sound_event(s.episodes, true);
            const auto down_for = sound_down_for(s, now);
            capture_log("the meeting's sound has been down " + fixed_decimals(down_for ? *down_for : 0.0, 0) +
                        "s without the machine saying it would open — trying anyway (try " +
                        std::to_string(s.sys_blind_tries) + ")");
        }
        if (verdict.halves && verdict.halves->microphone) s.mic_died_at = now;
        if (verdict.halves && verdict.halves->system) s.sys_died_at = now;
        capture_log("a half that is down can open now — rebuilding to pick it up (mic down=" + bool_text(s.mic_down) +
                    " missing=" + missing_text(rec.devices.mic_missing) + ", output down=" + bool_text(s.sys_down) +
                    " missing=" + missing_text(rec.devices.output_missing) + ")");
    } else {
        ++s.restarts;
        ++s.stall_tries;
        s.apps_line.reset();
        s.last_rebuild_at = now;
        capture_log("capture has delivered nothing for " + fixed_decimals(tick.silent_secs, 1) + "s — rebuilding it (attempt " +
                    std::to_string(s.stall_tries) + ")");
    }

    // The rebuild: the old halves go under the lock, the new ones open without it.
    const Instant t0 = clock.boot();
    HalfHealth old_health;
    if (rec.capture) {
        win::stop_capture_halves(*rec.capture);
        old_health = win::capture_health(*rec.capture);
        rec.capture.reset();
    }
    const double teardown = secs_since(clock.boot(), t0);
    const bool mic_was_down = s.mic_down;
    const bool sys_was_down = s.sys_down;
    session_note_half_health(s, old_health, clock.boot());
    const double elapsed = session_elapsed_secs(s, clock.boot());
    half_stats_count_and_stamp(s.episodes, true, true, elapsed);
    const records::DeviceChoice old_choice = rec.devices;
    const HalfAges ages = session_ages(s, clock.boot());
    const auto mic_uid = s.chosen_mic_uid;
    const auto output_uid = s.chosen_output_uid;
    const auto source_id = rec.source_id;
    const bool want_mic = rec.want_mic;
    const bool want_sys = rec.want_sys;
    const std::uint64_t token = s.recording_token;
    const bool was_stalled = tick.stalled;
    mix::SharedMixer mixer = rec.mixer;
    { mix::ask_reanchor(*mixer->lock_or_fault("mixer")); }
    g.unlock();

    const Instant opening = clock.boot();
    auto rebuilt = win::open_capture(mixer, source_id, want_mic, want_sys, mic_uid, output_uid);
    const double opened_in = secs_since(clock.boot(), opening);

    g = state.lock();
    if (!g->has_value()) {
        g.unlock();
        capture_log("the recording ended while capture was being rebuilt");
        if (rebuilt) win::stop_capture_halves(*rebuilt);
        return true;
    }
    OpenRecording& now_rec = **g;
    RecordingSession& n = now_rec.session;
    if (n.recording_token != token) {
        g.unlock();
        capture_log("a replacement capture arrived after its meeting had ended");
        if (rebuilt) win::stop_capture_halves(*rebuilt);
        return true;
    }
    n.rebuilding = false;
    const bool mic_newly = n.mic_down && !mic_was_down;
    const bool sys_newly = n.sys_down && !sys_was_down;
    half_stats_note_first(n.episodes, elapsed, mic_newly, sys_newly, ages);
    half_stats_add_seconds(n.episodes, true, true, opened_in);
    if ((was_stalled || cause == Cause::choice) && n.stalled) {
        if (n.timing.attempts == 0) n.timing.machine_said_secs_before = std::nullopt;
        ++n.timing.attempts;
        n.timing.teardown_secs += teardown;
        n.timing.open_secs += opened_in;
    }
    n.last_rebuild_at = clock.boot();
    n.built_mic_uid = mic_uid;
    n.built_output_uid = output_uid;
    if (!rebuilt) {
        n.last_failure_text = win::capture_error_text(rebuilt.error());
        capture_log("capture would not rebuild: " + *n.last_failure_text);
        return true;
    }
    if (n.pending_stop) {
        g.unlock();
        capture_log("a replacement capture arrived after Спри");
        win::stop_capture_halves(*rebuilt);
        return true;
    }
    now_rec.probe = std::make_shared<status::PlayingProbe>();
    if (cause != Cause::choice && (old_choice.mic != rebuilt->devices.mic || old_choice.output != rebuilt->devices.output)) {
        ++n.device_changes;
        capture_log("the devices moved: mic " + quote_text(old_choice.mic) + " -> " + quote_text(rebuilt->devices.mic) +
                    ", output " + quote_text(old_choice.output) + " -> " + quote_text(rebuilt->devices.output));
    }
    n.mic_on = rebuilt->mic_live;
    n.sys_on = rebuilt->system_live;
    session_close_stall(n, rebuilt->mic_live, rebuilt->system_live, clock.boot());
    if (!rebuilt->devices.mic_error.empty()) n.last_failure_text = rebuilt->devices.mic_error;
    if (!rebuilt->devices.output_error.empty()) n.last_failure_text = rebuilt->devices.output_error;
    win::merge_device_choice(now_rec.devices, rebuilt->devices, true, true);
    capture_log("capture rebuilt: mic=" + bool_text(rebuilt->mic_live) + ", system=" + bool_text(rebuilt->system_live));
    now_rec.capture.emplace(std::move(*rebuilt));
    return true;
}

void start_capture_watchdog(std::shared_ptr<CaptureState> state) {
    auto t = try_spawn_named("mivo-capture-watchdog", [state] {
        ProbeHandle probe;
        probe.clock = &state->clock();
        watchdog_cell().register_current_thread();
        for (;;) {
            const Nanos wait = watchdog_wait(*state);
            watchdog_cell().park(state->clock(), wait);
            run_capture_watchdog(*state, probe);
        }
    });
    if (!t) {
        capture_log("the capture watchdog would not start: " + t.error());
        return;
    }
    t->detach();
}

}  // namespace mivo::capture::plugin
