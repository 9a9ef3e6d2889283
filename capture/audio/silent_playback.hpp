// What keeps the output device whose loopback the meeting's half captures delivering while nothing
// plays there (a silent stream, where the layer's loopback needs one); it also watches whether the
// default output changed.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio.hpp"

namespace mivo::capture::audio {

struct SilentPlayback {
    std::shared_ptr<mivo::audio::Backend> backend;
    std::string device_id;
    std::unique_ptr<mivo::audio::OutputHold> hold;  // none where the loopback flows anyway
    Nanos last_check{0};
    bool follows_default = false;
};

// Started, or none (after one diagnostic line) when anything fails.
std::optional<SilentPlayback> start_silent_playback(std::shared_ptr<mivo::audio::Backend> be, const mivo::audio::Endpoint& device,
                                                    bool follows_default);
// True when a half that follows the default output should reopen on another device (looks at
// most once a second, or now when `news`: the layer told that the devices changed).
bool default_output_changed(SilentPlayback& p, bool news = false);
void stop_silent_playback(SilentPlayback& p);

}  // namespace mivo::capture::audio
