#include "core/records/device_choice.hpp"

namespace mivo::records {

std::string write_start_capture_answer(const Started& started) { return json::write(started); }

json::Value write_device_choice(const DeviceChoice& choice) {
    // The same members as the text form; a free value keeps them in key order.
    return json::Value::parse(json::write(choice));
}

bool same_mic_choice(const DeviceChoice& a, const DeviceChoice& b) {
    if (a.mic.missing.has_value() != b.mic.missing.has_value()) return false;
    if (!a.mic.uid.empty() || !b.mic.uid.empty()) return a.mic.uid == b.mic.uid;
    return a.mic.name == b.mic.name;
}

}  // namespace mivo::records
