#include "capture/audio/device_choice_merge.hpp"

namespace mivo::capture::audio {

void merge_device_choice(records::DeviceChoice& c, records::DeviceChoice r, bool microphone, bool system) {
    if (microphone) {
        c.mic = std::move(r.mic);
        c.mic_uid = std::move(r.mic_uid);
        c.mic_fell_back = r.mic_fell_back;
        c.mic_missing = r.mic_missing;
        c.mic_error = std::move(r.mic_error);
    }
    if (system) {
        c.output = std::move(r.output);
        c.output_uid = std::move(r.output_uid);
        c.output_fell_back = r.output_fell_back;
        c.output_missing = r.output_missing;
        c.output_error = std::move(r.output_error);
    }
}

}  // namespace mivo::capture::audio
