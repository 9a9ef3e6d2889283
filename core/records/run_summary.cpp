/*
 * Writes the capture summary as JSON, first overriding two fields on its by-value copy.
 */
#include "core/records/run_summary.hpp"

namespace mivo::records {

std::string write_capture_summary(Summary summary) {
    summary.slowest_sound_sec.reset();
    summary.mime = "audio/ogg";
    std::string out;
    out.reserve(1536);
    json::append(out, summary);
    return out;
}

}  // namespace mivo::records
