/*
 * Tracks when the microphone or the meeting's sound goes down during a recording and what happens
 * until it returns or the recording stops. A health snapshot marks a half down and, if it had been
 * open, counts a death and opens an episode in the session. The half_stats functions then fill
 * that open episode, and session_close_stall or session_keep_episodes_at_stop turns it into a kept
 * one. Episode starts are seconds of session elapsed time, so the `at` values passed in must be on
 * that same scale.
 */
#include "capture/session/down_episodes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace mivo::capture {

namespace {

constexpr auto kQuickDeathWindow = std::chrono::seconds(60);

// Adds without wrapping: a counter that reaches the 32-bit maximum stays there.
void bump(std::uint32_t& counter, std::uint32_t by = 1) {
    const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - counter;
    counter += std::min(by, room);
}

// Less than 60 whole seconds since `at`.
bool recent(const std::optional<Instant>& at, Instant now) {
    if (!at) return false;
    // A stamp later than now counts as age zero, hence recent.
    const Nanos age = now > *at ? now - *at : Nanos(0);
    return age < kQuickDeathWindow;
}

KeptEpisode keep(const DownEpisode& d, double elapsed, EpisodeEnd ended) {
    KeptEpisode k;
    k.first_answer = d.first_answer;
    k.duration = std::max(0.0, elapsed - d.start);
    k.age_at_start = d.age_at_start;
    k.reopen_secs = d.reopen_secs;
    k.longest_try = d.longest_try;
    k.answered = d.answered;
    k.tries = d.tries;
    k.failures = d.failures;
    k.unanswered = d.unanswered;
    k.not_now = d.not_now;
    k.probes = d.probes;
    k.sound_events = d.sound_events;
    k.ended = ended;
    return k;
}

void offer_longest(std::optional<KeptEpisode>& longest, const KeptEpisode& k) {
    // On equal durations the earlier episode stays.
    if (!longest || k.duration > longest->duration) longest = k;
}

// Takes the half's open episode (the slot becomes empty) and keeps it.
std::optional<KeptEpisode> take_and_keep(std::optional<DownEpisode>& open, std::optional<KeptEpisode>& longest,
                                         double elapsed, EpisodeEnd ended) {
    if (!open) return std::nullopt;
    KeptEpisode k = keep(*open, elapsed, ended);
    open.reset();
    offer_longest(longest, k);
    return k;
}

void open_episode(std::optional<DownEpisode>& slot, double elapsed, double age) {
    DownEpisode d;
    d.start = elapsed;
    d.age_at_start = age;
    slot = d;
}

// Notes one half's failure; gives whether a death was counted.
bool note_half(bool& down, std::optional<Instant>& down_since, HalfSlot& slot, const HalfSlot& seen, Instant now) {
    // The down flag makes a repeated snapshot of the same failure count once; session_close_stall
    // clears it.
    if (!seen.has_failure() || down) return false;
    down = true;
    down_since = now;
    slot = seen;
    // A half that failed before it opened is marked down too, but gives no death and so no
    // episode.
    return seen.after_open;
}

// Runs f on the open episodes of the chosen halves, by reference so that changes stay; a half
// without an episode is skipped.
template <class F>
void each(DownEpisodes& e, bool mic, bool sys, F&& f) {
    if (mic && e.mic_episode) f(*e.mic_episode);
    if (sys && e.sys_episode) f(*e.sys_episode);
}

}  // namespace

void session_check_halves(RecordingSession& s, const std::optional<HalfHealth>& health, Instant now) {
    // Without a snapshot the empty one holds no failures, so nothing changes; a half that is down
    // stays down.
    session_note_half_health(s, health.value_or(HalfHealth{}), now);
}

void session_note_half_health(RecordingSession& s, const HalfHealth& health, Instant now) {
    const bool mic_death = note_half(s.mic_down, s.mic_down_since, s.mic_failure, health.slots[0], now);
    const bool sys_death = note_half(s.sys_down, s.sys_down_since, s.sys_failure, health.slots[1], now);
    if (!mic_death && !sys_death) return;
    session_note_halves_died(s, mic_death ? 1 : 0, sys_death ? 1 : 0, session_ages(s, now),
                             session_elapsed_secs(s, now), now);
    s.last_failure_text = mid_meeting_failure_text(s.mic_failure, s.sys_failure);
}

void session_note_halves_died(RecordingSession& s, std::uint32_t mic_deaths, std::uint32_t sys_deaths,
                              HalfAges ages, double elapsed, Instant now) {
    bump(s.halves_died, mic_deaths);
    bump(s.halves_died, sys_deaths);
    // Once accounting is closed, deaths are still counted but open no new episode.
    if (!s.accounting_closed) {
        if (mic_deaths > 0) open_episode(s.episodes.mic_episode, elapsed, ages.mic);
        if (sys_deaths > 0) open_episode(s.episodes.sys_episode, elapsed, ages.sys);
    }
    if (mic_deaths > 0) {
        // A death under 60 seconds after the stamp adds to the count; one with no stamp or an
        // older one sets it to 0, not 1.
        if (recent(s.mic_died_at, now)) {
            bump(s.mic_quick_deaths);
        } else {
            s.mic_quick_deaths = 0;
        }
    }
    if (sys_deaths > 0) {
        if (recent(s.sys_died_at, now)) {
            bump(s.sys_quick_deaths);
        } else {
            s.sys_quick_deaths = 0;
            // A quick death leaves the blind-try count as it is.
            s.sys_blind_tries = 0;
        }
    }
}

void session_close_stall(RecordingSession& s, bool mic_back, bool sys_back, Instant now) {
    const double elapsed = session_elapsed_secs(s, now);
    // The down check keeps a second call from counting the same return twice.
    if (mic_back && s.mic_down) {
        s.mic_down = false;
        take_and_keep(s.episodes.mic_episode, s.longest_mic, elapsed, EpisodeEnd::came_back);
        bump(s.halves_back);
    }
    if (sys_back && s.sys_down) {
        s.sys_down = false;
        take_and_keep(s.episodes.sys_episode, s.longest_sys, elapsed, EpisodeEnd::came_back);
        bump(s.halves_back);
    }
}

void session_keep_episodes_at_stop(RecordingSession& s, Instant now) {
    const double elapsed = session_elapsed_secs(s, now);
    if (auto k = take_and_keep(s.episodes.mic_episode, s.longest_mic, elapsed, EpisodeEnd::still_down)) {
        s.last_mic = *k;
    }
    if (auto k = take_and_keep(s.episodes.sys_episode, s.longest_sys, elapsed, EpisodeEnd::still_down)) {
        s.last_sys = *k;
    }
}

void half_stats_note_first(DownEpisodes& e, double at, bool mic, bool sys, HalfAges values) {
    if (mic && e.mic_episode) {
        // Moves the start back if `at` is earlier, never forward: start 12.0 with at 11.5 gives
        // 11.5, with 12.4 it stays 12.0.
        e.mic_episode->start = std::fmin(e.mic_episode->start, at);
        e.mic_episode->age_at_start = values.mic;
        // Being set, this zero keeps half_stats_count_and_stamp from writing a later time.
        e.mic_episode->first_answer = 0.0;
    }
    if (sys && e.sys_episode) {
        e.sys_episode->start = std::fmin(e.sys_episode->start, at);
        e.sys_episode->age_at_start = values.sys;
        e.sys_episode->first_answer = 0.0;
    }
}

void half_stats_count_reason(DownEpisodes& e, Half half, int code) {
    // The code indexes the five reason counters, so it must be checked before use.
    if (code < 0 || code > 4) return;
    std::optional<DownEpisode>* slot = half == Half::mic ? &e.mic_episode : half == Half::system ? &e.sys_episode : nullptr;
    if (slot && *slot) bump((*slot)->not_now[static_cast<std::size_t>(code)]);
}

void half_stats_add_seconds(DownEpisodes& e, bool mic, bool sys, double seconds) {
    each(e, mic, sys, [&](DownEpisode& d) { d.reopen_secs += seconds; });
}

void half_stats_count_result(DownEpisodes& e, bool mic, bool sys, bool result) {
    each(e, mic, sys, [&](DownEpisode& d) { bump(result ? d.answered : d.unanswered); });
}

void half_stats_count_try(DownEpisodes& e, bool mic, bool sys, bool ok, double seconds) {
    each(e, mic, sys, [&](DownEpisode& d) {
        bump(d.tries);
        if (!ok) bump(d.failures);
        d.longest_try = std::fmax(d.longest_try, seconds);
    });
}

void half_stats_count_and_stamp(DownEpisodes& e, bool mic, bool sys, double at) {
    each(e, mic, sys, [&](DownEpisode& d) {
        bump(d.probes);
        // Set once: start 100.0 and at 103.5 give 3.5, which a later call at 110.0 leaves
        // unchanged.
        if (!d.first_answer) d.first_answer = std::fmax(0.0, at - d.start);
    });
}

void half_stats_count_sound_event(DownEpisodes& e, bool flag) {
    if (flag && e.sys_episode) bump(e.sys_episode->sound_events);
}

}  // namespace mivo::capture
