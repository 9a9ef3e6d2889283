// PulseAudio's record streams: a capture of a source or of a sink's monitor, whose read callback
// hands the sink its packets on the main loop's thread.
#pragma once
#include <memory>

#include "platform/audio/audio.hpp"
#include "platform/audio/linux/pulse_connection.hpp"

namespace mivo::audio::linux_audio {

// Makes a record stream on `device` (a source, or a sink's monitor for an output), corked, and
// waits until the server has set it up; `format` is 32-bit float at a rate and channel count the
// server takes.
AResult<std::unique_ptr<CaptureStream>> open_pulse_capture(std::shared_ptr<Pulse> pulse, DeviceInfo device,
                                                           const MixFormat& format, Nanos buffer);

}  // namespace mivo::audio::linux_audio
