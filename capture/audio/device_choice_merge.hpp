// Takes over a rebuilt half's entries into the capture's device choice.
#pragma once
#include "core/records/device_choice.hpp"

namespace mivo::capture::audio {

void merge_device_choice(records::DeviceChoice& capture, records::DeviceChoice rebuilt, bool microphone, bool system);

}  // namespace mivo::capture::audio
