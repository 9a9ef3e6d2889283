/*
 * Decides when a capture half that went down is opened again, and tests its device first on a
 * thread of its own. The verdict weighs the session's down marks, the back-offs and the last probe
 * answer, while the blocker runs the session checks one by one to name what stands in the way. The
 * probe thread hands its answer over through the handle's slot, and the recording token in it ties
 * the answer to one recording.
 */
#include "capture/plugin/half_probe.hpp"

#include <algorithm>
#include <cmath>

#include "capture/session/session_accounting.hpp"
#include "capture/audio/half_pump.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::capture::plugin {
namespace {

// Fractions are dropped, so 9.9 s counts as 9 and does not yet satisfy a wait of 10.
double whole_secs(Instant now, Instant then) { return std::floor(secs_since(now, then)); }

bool still_delivering(const RecordingSession& s, const status::StatusTick& tick, Half half) {
    const bool down = half == Half::mic ? s.mic_down : s.sys_down;
    const bool live = half == Half::mic ? tick.sources.mic_live : tick.sources.sys_live;
    const auto& since = half == Half::mic ? s.mic_down_since : s.sys_down_since;
    const Instant advanced = half == Half::mic ? s.mic_advanced_at : s.sys_advanced_at;
    // A half marked down whose source is live and advanced after the down time has come back by
    // itself and needs no rebuild. With no down time recorded, being live is enough.
    return down && live && (!since || advanced > *since);
}

// A half that keeps failing soon after it was opened again waits longer each time (5 s, doubled for
// each quick death). One that went down because the machine's devices changed since the last
// rebuild (its device went away, the default output it follows moved) waits for nothing: it opens
// as soon as a device is there, so that a device that comes back is heard at once.
bool back_off_over(const RecordingSession& s, Half half, Instant now) {
    if (!s.last_rebuild_at) return true;
    const HalfSlot& failure = half == Half::mic ? s.mic_failure : s.sys_failure;
    const auto& since = half == Half::mic ? s.mic_down_since : s.sys_down_since;
    // Only a device change at or after the last rebuild skips the wait; an older one was already
    // there when that rebuild ran.
    if (failure.device_changed && since && *since >= *s.last_rebuild_at) return true;
    const std::uint32_t deaths = half == Half::mic ? s.mic_quick_deaths : s.sys_quick_deaths;
    // No quick death waits 5 s, then 10, 20 and 40 s; from the fourth on it stays at 80 s.
    const double wait = 5.0 * std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(deaths, 4)));
    return whole_secs(now, *s.last_rebuild_at) >= wait;
}

}  // namespace

std::optional<double> sound_down_for(const RecordingSession& s, Instant now) {
    if (!s.sys_down_since) return std::nullopt;
    Instant from = *s.sys_down_since;
    // A later rebuild restarts the count: down at 100 s, rebuilt at 130 s and asked at 150 s gives
    // 20 s, not 50.
    if (s.last_rebuild_at && *s.last_rebuild_at > from) from = *s.last_rebuild_at;
    return secs_since(now, from);
}

WatchdogVerdict watchdog_verdict(const RecordingSession& s, const status::StatusTick& tick, bool want_mic,
                                 bool want_sys, bool chosen, bool answer_yes,
                                 std::optional<std::uint64_t> answer_token, bool sound_try_allowed,
                                 std::optional<double> sound_down_secs, Instant now) {
    WatchdogVerdict v;
    if (!(s.rebuilding || !s.running_since || s.pending_stop)) {
        const bool mic_due = s.mic_down && want_mic && !still_delivering(s, tick, Half::mic) && back_off_over(s, Half::mic, now);
        const bool sound_open = back_off_over(s, Half::system, now) && !still_delivering(s, tick, Half::system) && want_sys;
        if (sound_open) {
            if (mic_due || s.sys_down) {
                v.halves = HalvesDue{mic_due, s.sys_down};
                // The more blind tries were made, the longer the sound must have been down before
                // the next: 10, 20, 40, then 80 s at most.
                const double need = 10.0 * std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(s.sys_blind_tries, 3)));
                v.try_anyway = sound_try_allowed && s.sys_down && sound_down_secs &&
                               std::floor(*sound_down_secs) >= need;
            }
        } else if (mic_due) {
            v.halves = HalvesDue{true, false};
        }
    }
    v.yes_here = answer_yes && answer_token && *answer_token == s.recording_token;
    // A yes for another recording's token does not count, and a stalled tick or a chosen device
    // holds the rebuild back even when a half is due.
    v.rebuild_now = !chosen && v.halves && !tick.stalled && (v.yes_here || v.try_anyway);
    return v;
}

std::optional<int> rebuild_blocker(const RecordingSession& s, const status::StatusTick& tick, Half half, Instant now) {
    if (s.rebuilding) return 0;
    if (!s.running_since) return 1;
    if (s.pending_stop) return 2;
    if (!back_off_over(s, half, now)) return 3;
    if (still_delivering(s, tick, half)) return 4;
    return std::nullopt;
}

bool spawn_capture_probe(ProbeHandle& probe, const std::shared_ptr<mivo::audio::Backend>& sound, std::uint64_t token, bool microphone, bool system, bool allowed,
                         std::optional<std::string> mic_uid, std::optional<std::string> output_uid,
                         std::function<void()> wake) {
    // The exchange tests and claims the flag in one step, so two callers cannot both send a probe.
    if (probe.busy->exchange(true)) return false;
    HalfOpener opener = probe.opener ? probe.opener : HalfOpener([sound](bool mic, const std::optional<std::string>& uid) {
        return audio::probe_open_half(sound, mic, uid);
    });
    Clock* clock = probe.clock ? probe.clock : &system_clock();
    auto t = try_spawn_named("mivo-capture-probe", [busy = probe.busy, slot = probe.slot, opener, clock, token,
                                                     microphone, system, allowed, mic_uid, output_uid, wake] {
        const Instant t0 = clock->boot();
        bool yes = false;
        if (microphone) yes = opener(true, mic_uid);
        // One yes is enough, so the output is not tried once the microphone opened; the answer
        // names the halves asked for, not the one that opened.
        if (system && !yes) yes = opener(false, output_uid);
        const double seconds = secs_since(clock->boot(), t0);
        {
            auto g = slot->lock();
            if (!g.poisoned()) *g = ProbeAnswer{token, seconds, microphone, system, yes};
        }
        // The answer is stored before the flag falls and before the wake, so whoever is woken
        // finds it in the slot.
        busy->store(false);
        if (yes && allowed && wake) wake();
    });
    if (!t) {
        // No thread will run to lower the flag, so it is lowered here; otherwise no later probe
        // could be sent.
        probe.busy->store(false);
        return false;
    }
    t->detach();
    return true;
}

std::optional<ProbeAnswer> take_probe_answer(ProbeHandle& probe) {
    auto g = probe.slot->lock();
    if (g.poisoned()) return std::nullopt;
    return std::exchange(*g, std::nullopt);
}

}  // namespace mivo::capture::plugin
