// The record of one open meeting recording: its timekeeping, stall state, half down episodes,
// stall timeline and the watchdog's bookkeeping. Every operation on it runs under the capture
// lock (or on a session the stop has already taken out); nothing here locks.
//
// Instants are readings of the boot clock (Clock::boot(): monotonic, keeps running while the
// machine sleeps). Awake time (Clock::awake()) stops while the machine sleeps; the difference
// between the two is how the session notices that the machine slept.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/session/half_health.hpp"
#include "core/runtime/clock.hpp"

namespace mivo::capture {

using Instant = Nanos;

// Seconds from `then` to `now`, never negative.
double secs_since(Instant now, Instant then);

// The awake clock of a recording: what the last sleep check read, and the sleep counted so far.
struct AwakeClock {
    bool valid = false;         // `awake_secs` is a trustworthy reading
    double awake_secs = 0.0;    // awake time in seconds at `taken_at`
    Instant taken_at{};         // instant of the reading
    double recorded_at_check = 0.0;  // recorded seconds (running total + open interval) at the previous check
    double slept_secs = 0.0;    // machine sleep counted against this recording ("sleptSec")
    std::uint32_t sleeps = 0;   // sleeps counted ("sleeps")
    friend bool operator==(const AwakeClock&, const AwakeClock&) = default;
};

// One half's open down episode.
struct DownEpisode {
    std::optional<double> first_answer;  // seconds from the start to the first probe count
    double start = 0.0;                  // elapsed recorded seconds when the half went down
    double age_at_start = 0.0;           // seconds since the half last delivered, when it went down
    double reopen_secs = 0.0;            // seconds spent on rebuild attempts
    double longest_try = 0.0;            // longest single try in seconds
    std::uint32_t answered = 0;
    std::uint32_t tries = 0;
    std::uint32_t failures = 0;
    std::uint32_t unanswered = 0;
    std::array<std::uint32_t, 5> not_now{};  // per reason code 0..4 for which no rebuild was tried
    std::uint32_t probes = 0;
    std::uint32_t sound_events = 0;  // kept for the meeting's sound only
    friend bool operator==(const DownEpisode&, const DownEpisode&) = default;
};

// How a kept episode ended.
enum class EpisodeEnd : std::uint8_t { came_back = 0, still_down = 2 };

// A finished episode kept for the run summary: `start` replaced by `duration`, plus how it ended.
struct KeptEpisode {
    std::optional<double> first_answer;
    double duration = 0.0;
    double age_at_start = 0.0;
    double reopen_secs = 0.0;
    double longest_try = 0.0;
    std::uint32_t answered = 0;
    std::uint32_t tries = 0;
    std::uint32_t failures = 0;
    std::uint32_t unanswered = 0;
    std::array<std::uint32_t, 5> not_now{};
    std::uint32_t probes = 0;
    std::uint32_t sound_events = 0;
    EpisodeEnd ended = EpisodeEnd::came_back;
    friend bool operator==(const KeptEpisode&, const KeptEpisode&) = default;
};

// The session's pair of open episodes; absent while the half is up.
struct DownEpisodes {
    std::optional<DownEpisode> mic_episode;
    std::optional<DownEpisode> sys_episode;
};

// Timing of the rebuilds made during the current stall (filled by the watchdog).
struct RebuildTiming {
    std::uint32_t attempts = 0;  // 0 = no rebuild was booked
    double teardown_secs = 0.0;
    std::optional<std::pair<std::string, double>> slowest_step;  // name and seconds
    double open_secs = 0.0;
    std::optional<double> device_start_secs;
    std::optional<double> machine_said_secs_before;
    friend bool operator==(const RebuildTiming&, const RebuildTiming&) = default;
};

struct RecordingSession {
    // --- Intervals and totals ---
    std::optional<Instant> running_since;  // present exactly while running
    std::optional<Instant> paused_since;   // present exactly while paused
    double running_secs = 0.0;             // closed running intervals
    double paused_secs = 0.0;              // closed paused intervals ("pausedSec")
    std::uint32_t pauses = 0;              // ("pauses")
    std::uint64_t started_at_ms = 0;       // Unix ms at start ("startedAt")
    bool accounting_closed = false;        // set by stop accounting; no down episode opens after it
    AwakeClock awake;

    // --- Progress ---
    Instant last_progress_at{};
    Instant mic_advanced_at{};
    Instant sys_advanced_at{};
    double progress_elapsed = 0.0;
    double progress_written = 0.0;
    std::uint64_t mic_seen = 0;
    std::uint64_t sys_seen = 0;
    std::uint64_t glued_seen = 0;

    // --- Stalls ---
    bool stalled = false;
    std::uint32_t stalls = 0;
    std::optional<std::size_t> apps_line;
    std::optional<std::size_t> open_line;
    bool move_pending = false;
    std::uint64_t move_mark = 0;
    std::uint32_t restarts = 0;
    std::uint32_t restarts_recovered = 0;
    std::uint32_t stall_tries = 0;
    std::optional<double> rebuild_started;
    RebuildTiming timing;
    double switch_lost_secs = 0.0;

    // --- Sources and state flags ---
    bool mic_on = false;
    bool sys_on = false;
    bool split = false;
    bool pending_stop = false;
    bool sys_silent_hold = false;
    // The log has said that the disk is slow (once per slow write, when it is found under way).
    bool disk_slow_told = false;

    // --- Half down episodes ---
    DownEpisodes episodes;
    std::optional<KeptEpisode> longest_mic;
    std::optional<KeptEpisode> longest_sys;
    std::optional<KeptEpisode> last_mic;
    std::optional<KeptEpisode> last_sys;
    bool mic_down = false;
    bool sys_down = false;
    std::optional<Instant> mic_down_since;
    std::optional<Instant> sys_down_since;
    HalfSlot mic_failure;
    HalfSlot sys_failure;
    std::optional<std::string> last_failure_text;  // ("lastRestartError")
    std::uint32_t halves_died = 0;                 // ("halvesDied")
    std::uint32_t halves_back = 0;                 // ("halvesBack")
    std::optional<Instant> mic_died_at;
    std::optional<Instant> sys_died_at;
    std::uint32_t mic_quick_deaths = 0;
    std::uint32_t sys_quick_deaths = 0;
    std::uint32_t sys_blind_tries = 0;

    // --- Stall timeline ---
    std::vector<std::string> stall_lines;      // at most 6
    std::vector<std::string> stall_line_apps;  // one per stall line
    std::uint32_t more_stalls = 0;
    double back_worst_secs = 0.0;
    std::optional<double> slowest_sound_secs;

    // --- Watchdog ---
    bool rebuilding = false;
    std::optional<Instant> last_rebuild_at;
    bool mic_choice_new = false;
    bool sys_choice_new = false;
    std::optional<std::string> chosen_mic_uid;
    std::optional<std::string> chosen_output_uid;
    std::optional<std::string> built_mic_uid;
    std::optional<std::string> built_output_uid;
    std::uint64_t recording_token = 0;
    std::uint32_t switches = 0;
    std::uint32_t device_changes = 0;
};

// What a start hands to the new session.
struct SessionStart {
    bool mic_on = true;   // the request's microphone switch
    bool sys_on = true;   // the request's system switch
    bool split = false;   // written as numbered pieces
    std::optional<std::string> mic_uid;     // the request's "micUid"
    std::optional<std::string> output_uid;  // the request's "outputUid"
};

// A token distinct for every recording of this process run (never 0).
std::uint64_t next_recording_token();

// A fresh session: running since `start_instant`, the progress instants at it, awake clock read
// now, started_at_ms from the clock's wall time, a new recording token.
RecordingSession new_recording_session(const SessionStart& start, Instant start_instant, const Clock& clock);

}  // namespace mivo::capture
