// The probe of a half that went down: before the watchdog tears the whole capture down for it, a
// short-lived thread ("mivo-capture-probe") test-opens the down halves' devices and answers yes or
// no for the recording it was sent for. The verdict decides from the probe's answer, the halves'
// back-offs and how long the meeting's sound has been down whether to rebuild now; the blocker
// names why a down half is not rebuilt on a check.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/half.hpp"
#include "capture/session/recording_session.hpp"
#include "capture/status/status_tick.hpp"
#include "core/runtime/guarded.hpp"
#include "platform/audio/audio.hpp"

namespace mivo::capture::plugin {

struct ProbeAnswer {
    std::uint64_t recording_token = 0;
    double seconds = 0.0;
    bool microphone = false;
    bool system = false;
    bool yes = false;
};

// Test-opens one half's device (microphone or output); whether it opened.
using HalfOpener = std::function<bool(bool microphone, const std::optional<std::string>& uid)>;

struct ProbeHandle {
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Guarded<std::optional<ProbeAnswer>>> slot =
        std::make_shared<Guarded<std::optional<ProbeAnswer>>>();
    HalfOpener opener;  // the audio layer's test-open (on the state's layer) when empty
    Clock* clock = nullptr;
};

struct HalvesDue {
    bool microphone = false;
    bool system = false;
};

struct WatchdogVerdict {
    bool try_anyway = false;
    bool yes_here = false;
    bool rebuild_now = false;
    std::optional<HalvesDue> halves;
};

// The seconds since the later of the meeting's sound's down-since and the last rebuild.
std::optional<double> sound_down_for(const RecordingSession& s, Instant now);

WatchdogVerdict watchdog_verdict(const RecordingSession& s, const status::StatusTick& tick, bool want_mic,
                                 bool want_sys, bool chosen, bool answer_yes,
                                 std::optional<std::uint64_t> answer_token, bool sound_try_allowed,
                                 std::optional<double> sound_down_secs, Instant now);

// Why a down half is not rebuilt now: 0 another rebuild ran,
// 1 paused, 2 the tray's stop on its way, 3 waiting between tries, 4 it still looked delivering.
std::optional<int> rebuild_blocker(const RecordingSession& s, const status::StatusTick& tick, Half half, Instant now);

// Sends a probe unless one is out; whether one was sent. `wake` runs after a usable yes.
bool spawn_capture_probe(ProbeHandle& probe, const std::shared_ptr<mivo::audio::Backend>& sound, std::uint64_t token, bool microphone, bool system, bool allowed,
                         std::optional<std::string> mic_uid, std::optional<std::string> output_uid,
                         std::function<void()> wake);

// Takes the waiting answer out of the slot.
std::optional<ProbeAnswer> take_probe_answer(ProbeHandle& probe);

}  // namespace mivo::capture::plugin
