#include "core/records/device_lists.hpp"

namespace mivo::records {

// Both answers take their keys and key order from the record_info of their type.
std::string write_device_lists(const DeviceLists& lists) { return json::write(lists); }
std::string write_mic_levels_answer(const MicLevels& levels) { return json::write(levels); }

}  // namespace mivo::records
