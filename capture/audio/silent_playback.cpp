/*
 * Takes a hold on the output device through the backend and keeps it with the device's id, which
 * later polls compare with the present default output until the hold is dropped.
 */
#include "capture/audio/silent_playback.hpp"

#include "capture/session/capture_log.hpp"

namespace mivo::capture::audio {

std::optional<SilentPlayback> start_silent_playback(std::shared_ptr<mivo::audio::Backend> be, const mivo::audio::Endpoint& device,
                                                    bool follows_default) {
    auto failed = [](const mivo::audio::Error& e) -> std::optional<SilentPlayback> {
        capture_log(LogLevel::warning, "no silent playback stream, the meeting's half idles with the speakers: " + e.text);
        return std::nullopt;
    };
    if (auto s = be->reachable(); !s) return failed(s.error());
    auto hold = be->hold_output(device);
    if (!hold) return failed(hold.error());
    SilentPlayback p;
    p.backend = be;
    p.device_id = device.id;
    p.hold = std::move(*hold);
    p.follows_default = follows_default;
    // The start counts as a look, so without news the first query comes a second later.
    p.last_check = be->clock().awake();
    return p;
}

bool default_output_changed(SilentPlayback& p, bool news) {
    if (!p.follows_default) return false;
    const Nanos now = p.backend->clock().awake();
    if (!news && now - p.last_check < std::chrono::seconds(1)) return false;
    // Stamped before the query, so that a failing one is not repeated within the second either.
    p.last_check = now;
    auto d = p.backend->default_endpoint(mivo::audio::Flow::render, mivo::audio::Role::general);
    // Finding no default output counts as a change.
    if (!d) return true;
    return d->id != p.device_id;
}

void stop_silent_playback(SilentPlayback& p) {
    p.hold.reset();
    p.device_id.clear();
}

}  // namespace mivo::capture::audio
