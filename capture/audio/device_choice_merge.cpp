/*
 * Moves over only the entries whose flag is set, so a half that kept running keeps its recorded
 * device.
 */
#include "capture/audio/device_choice_merge.hpp"

namespace mivo::capture::audio {

void merge_device_choice(records::DeviceChoice& c, records::DeviceChoice r, bool microphone, bool system) {
    if (microphone) c.mic = std::move(r.mic);
    if (system) c.output = std::move(r.output);
}

}  // namespace mivo::capture::audio
