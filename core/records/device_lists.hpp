// The answers of list_devices (the machine's microphones and outputs) and mic_levels (live meters).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace mivo::records {

struct Device {
    std::string uid;
    std::string name;
};
inline const auto& record_info(const Device*) {
    using namespace mivo::json;
    static const auto info = record<Device>("Device", field("uid", &Device::uid), field("name", &Device::name));
    return info;
}

struct DeviceLists {
    std::vector<Device> inputs;
    std::vector<Device> outputs;
    std::optional<std::string> default_input;
    std::optional<std::string> default_output;
    // Whether the program tells the pages of every change to these lists ("mivo://sound-changed"),
    // so that they need not ask again on a timer.
    bool watched = false;
};
inline const auto& record_info(const DeviceLists*) {
    using namespace mivo::json;
    static const auto info = record<DeviceLists>(
        "DeviceLists", field("inputs", &DeviceLists::inputs), field("outputs", &DeviceLists::outputs),
        field("defaultInput", &DeviceLists::default_input), field("defaultOutput", &DeviceLists::default_output),
        field("watched", &DeviceLists::watched));
    return info;
}

// Levels are single-precision and written as the shortest text of the 32-bit value ("0.1").
struct MicLevels {
    std::map<std::string, float> levels;
    std::map<std::string, std::string> refused;
    std::uint32_t shut = 0;
};
inline const auto& record_info(const MicLevels*) {
    using namespace mivo::json;
    static const auto info = record<MicLevels>("MicLevels", field("levels", &MicLevels::levels),
                                               field("refused", &MicLevels::refused),
                                               field("shut", &MicLevels::shut));
    return info;
}

std::string write_device_lists(const DeviceLists& lists);
std::string write_mic_levels_answer(const MicLevels& levels);

}  // namespace mivo::records
