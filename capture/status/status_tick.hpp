// The status tick of an open recording, run by every capture_status call, by the watchdog and once
// more by the stop: notes the progress of the written audio, detects stalls (no audio reaching the
// file for more than 3 s, 0.5 s shortly after a device event) and books their lines, works out each
// half's liveness, lets the level peaks fall by 0.55 (single-file recordings only), measures machine
// sleep and now and then asks what plays elsewhere. The caller holds the capture lock; the tick takes
// the mixer lock itself, briefly.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/encode/device_events.hpp"
#include "capture/mix/shared_mixer.hpp"
#include "capture/session/recording_session.hpp"
#include "capture/status/playing_probe.hpp"
#include "core/records/live_status.hpp"
#include "core/runtime/clock.hpp"

namespace mivo::capture::status {

inline constexpr double kStallSecs = 3.0;
inline constexpr double kQuickStallSecs = 0.5;
inline constexpr double kDeviceEventRecentSecs = 5.0;
inline constexpr double kRecoveringSecs = 20.0;

struct StatusTick {
    records::Halves sources;
    double written_secs = 0;
    double silent_secs = 0;
    double level = 0;
    double mic_level = 0;
    std::uint64_t rebuilds_asked = 0;
    bool stalled = false;
    bool recovering = false;
    // The mixer's failed writes ("writing the recording failed <n> time(s): <text>"), when any, with the
    // seconds of audio waiting in memory for the disk and those given up.
    std::optional<std::string> write_failure;
    double write_waiting_secs = 0;
    double write_lost_secs = 0;
    // The disk's slowness: the seconds its slow writes took so far (a write that took a second or more,
    // the one under way included), when any, and whether a write has been under way that long now.
    std::optional<double> disk_slow_secs;
    bool disk_slow_now = false;
};

// What the tick works on besides the session: the recording's mixer, whether its halves exist, its
// device-event list, its playing probe (replaced by a fresh one while the recording is inactive) and
// the clocks. Instants are `clock.boot()` readings; `capture_ms` reads the capture clock.
struct TickContext {
    RecordingSession& session;
    mix::MixerLock& mixer;
    bool capture_exists = false;
    const DeviceEventList* events = nullptr;
    std::shared_ptr<PlayingProbe>& probe;
    Clock& clock;
    std::function<std::uint64_t()> capture_ms;
    PlayingQuery query;
    ProbeStarter starter;
};

// One tick. keep_levels: leave the mixer's peaks as they are (split recordings, the stop, the
// watchdog); otherwise both are multiplied by 0.55 after reading.
StatusTick capture_status_tick(TickContext& ctx, bool keep_levels);

// Ends an open stall: closes its timeline line (meeting ended, after a device move, after a rebuild or
// by itself) and books it in the mixer's stall figures. No effect when no stall is open.
void session_end_stall(RecordingSession& s, mix::MixerLock& mixer, Instant now, bool meeting_ended);

// Starts the probe when it is due and gives whether a meeting application is in a call.
bool playing_probe_in_call(TickContext& ctx);

// The live status while a recording is open.
struct OpenRecording {
    records::DeviceChoice devices;
    std::optional<std::string> meeting_id;
    std::string path;
};
records::LiveStatus live_status(const RecordingSession& s, const StatusTick& tick, double elapsed_secs,
                                const OpenRecording& recording);

// The answer while no recording is open.
records::LiveStatus idle_live_status();
std::string capture_status_idle_answer();

}  // namespace mivo::capture::status
