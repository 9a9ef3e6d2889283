// The process-wide list of recordings whose stretches live upload has sent to the service, so
// that the recording's upload finishes them instead of sending everything again.
#pragma once
#include <string>
#include <string_view>

namespace mivo::service {

// Adds the id (once); the 20 most recent ids are kept.
void mark_live_recording(std::string_view recording_id);
// Removes every entry equal to the id.
void forget_live_recording(std::string_view recording_id);
bool was_pushed_live(std::string_view recording_id);

}  // namespace mivo::service
