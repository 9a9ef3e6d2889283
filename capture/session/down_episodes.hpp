// Half down episodes: a half that dies mid-meeting opens an episode that the watchdog's probes
// and rebuilds fill in; it ends when the half comes back or when the recording stops, and the
// longest and the last one of each half go into the run summary's down-time report.
// Half index 0 is the microphone, 1 the meeting's sound; the microphone always comes first.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "capture/half.hpp"
#include "capture/session/half_health.hpp"
#include "capture/session/recording_session.hpp"
#include "capture/session/session_accounting.hpp"

namespace mivo::capture {

// --- Health and deaths ---

// Applies the capture's health snapshot, or no failures when there is no capture.
void session_check_halves(RecordingSession& s, const std::optional<HalfHealth>& health, Instant now);

// Marks failed halves down (a failure for a half already down is dropped), counts mid-meeting
// deaths, opens their episodes and sets `last_failure_text`.
void session_note_half_health(RecordingSession& s, const HalfHealth& health, Instant now);

// Counts deaths into `halves_died`, opens episodes (unless accounting is closed) and keeps the
// quick-death and blind-try counters.
void session_note_halves_died(RecordingSession& s, std::uint32_t mic_deaths, std::uint32_t sys_deaths,
                              HalfAges ages, double elapsed, Instant now);

// Halves named back stop being down; their open episodes end as came back.
void session_close_stall(RecordingSession& s, bool mic_back, bool sys_back, Instant now);

// At stop accounting: each open episode is kept as still down, as the half's last episode and,
// when longer, as its longest.
void session_keep_episodes_at_stop(RecordingSession& s, Instant now);

// --- Statistics steps (only present episodes change) ---

void half_stats_note_first(DownEpisodes& e, double at, bool mic, bool sys, HalfAges values);
// `code` 0..4; anything else, or a half that is neither, counts nothing.
void half_stats_count_reason(DownEpisodes& e, Half half, int code);
void half_stats_add_seconds(DownEpisodes& e, bool mic, bool sys, double seconds);
void half_stats_count_result(DownEpisodes& e, bool mic, bool sys, bool result);
void half_stats_count_try(DownEpisodes& e, bool mic, bool sys, bool ok, double seconds);
void half_stats_count_and_stamp(DownEpisodes& e, bool mic, bool sys, double at);
void half_stats_count_sound_event(DownEpisodes& e, bool flag);

// --- Texts ---

// One half's down episode with its probes, as the run summary shows it.
std::string probe_summary_text(const KeptEpisode& episode);

// The run summary's "halfBack": per half its longest episode, and the last one when it differs.
std::string down_time_report(const RecordingSession& s);

}  // namespace mivo::capture
