/*
 * Caps `sent` in a copy before writing JSON, so the caller's record stays as it was.
 */
#include "core/records/upload_reach.hpp"

#include <algorithm>

namespace mivo::records {

std::string serialize_upload_progress(const UploadReach& reach) {
    UploadReach capped = reach;
    capped.sent = std::min(reach.sent, reach.total);
    return json::write(capped);
}

}  // namespace mivo::records
