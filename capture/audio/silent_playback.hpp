// A silent render stream on the output device whose loopback the meeting's half captures, so that
// the device always has a stream playing (where the backend's loopback needs one); it also
// watches whether the default output changed.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio.hpp"

namespace mivo::capture::audio {

struct SilentPlayback {
    std::shared_ptr<mivo::audio::Backend> backend;
    std::string device_id;
    std::unique_ptr<mivo::audio::AudioClient> client;
    Nanos last_check{0};
    std::uint32_t buffer_frames = 0;
    bool follows_default = false;
};

// Started and primed, or none (after one diagnostic line) when anything fails.
std::optional<SilentPlayback> start_silent_playback(std::shared_ptr<mivo::audio::Backend> be, const mivo::audio::Endpoint& device,
                                                    bool follows_default);
// Hands the device as many silent frames as its buffer has room for.
mivo::audio::AStatus feed_silence(SilentPlayback& p);
// True when a half that follows the default output should reopen on another device (looks at
// most once a second).
bool default_output_changed(SilentPlayback& p);
void stop_silent_playback(SilentPlayback& p);

}  // namespace mivo::capture::audio
