#include "capture/audio/silent_playback.hpp"

#include "capture/session/capture_log.hpp"

namespace mivo::capture::audio {

std::optional<SilentPlayback> start_silent_playback(std::shared_ptr<mivo::audio::Backend> be, const mivo::audio::Endpoint& device,
                                                    bool follows_default) {
    auto failed = [](const mivo::audio::Error& e) -> std::optional<SilentPlayback> {
        capture_log(LogLevel::warning, "no silent playback stream, the meeting's half idles with the speakers: " + mivo::audio::error_text(e));
        return std::nullopt;
    };
    if (auto s = be->enumerator(); !s) return failed(s.error());
    SilentPlayback p;
    p.backend = be;
    p.device_id = device.id;
    p.follows_default = follows_default;
    p.last_check = be->clock().awake();
    if (!be->loopback_needs_playback()) return p;  // it only watches the default output
    auto client = be->activate(device);
    if (!client) return failed(client.error());
    if (!*client) return failed(mivo::audio::Error{mivo::audio::codes::kPointer, mivo::audio::message_for_code(mivo::audio::codes::kPointer)});
    p.client = std::move(*client);
    auto fmt = p.client->mix_format();
    if (!fmt) return failed(fmt.error());
    if (auto s = p.client->initialize(0, std::chrono::seconds(1), *fmt, std::nullopt); !s) return failed(s.error());
    auto frames = p.client->buffer_frames();
    if (!frames) return failed(frames.error());
    p.buffer_frames = *frames;
    if (auto s = p.client->render_service(); !s) return failed(s.error());
    (void)feed_silence(p);
    if (auto s = p.client->start(); !s) {
        stop_silent_playback(p);
        return failed(s.error());
    }
    return p;
}

mivo::audio::AStatus feed_silence(SilentPlayback& p) {
    if (!p.client) return {};
    auto queued = p.client->queued_frames();
    if (!queued) return std::unexpected(queued.error());
    if (*queued >= p.buffer_frames) return {};
    return p.client->render_silence(p.buffer_frames - *queued);
}

bool default_output_changed(SilentPlayback& p) {
    if (!p.follows_default) return false;
    const Nanos now = p.backend->clock().awake();
    if (now - p.last_check < std::chrono::seconds(1)) return false;
    p.last_check = now;
    auto d = p.backend->default_endpoint(mivo::audio::Flow::render, mivo::audio::Role::console);
    if (!d) return true;
    return d->id != p.device_id;
}

void stop_silent_playback(SilentPlayback& p) {
    if (p.client) (void)p.client->stop();
    p.client.reset();
    p.device_id.clear();
}

}  // namespace mivo::capture::audio
