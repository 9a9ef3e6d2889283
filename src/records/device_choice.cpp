#include "src/records/device_choice.hpp"

namespace mivo::records {

std::string write_start_capture_answer(const Started& started) { return json::write(started); }

json::Value write_device_choice(const DeviceChoice& choice) {
    // The same members as the text form; a free value keeps them in key order.
    return json::Value::parse(json::write(choice));
}

}  // namespace mivo::records
