/*
 * Writes the live recording status and its nested records as JSON, and bounds peaks for it.
 */
#include "core/records/live_status.hpp"

#include <cmath>

namespace mivo::records {

std::string write_capture_live_status(const LiveStatus& status) {
    std::string out;
    out.reserve(768);
    json::append(out, status);
    return out;
}

std::string write_halves_liveness(const Halves& halves) { return json::write(halves); }
std::string serialize_capture_source(const CaptureSource& source) { return json::write(source); }

double reported_peak(float peak) {
    // NaN compares false with everything, so it needs its own test; 1.5 becomes 1, while negatives
    // pass through.
    if (std::isnan(peak) || peak > 1.0f) return 1.0;
    return static_cast<double>(peak);
}

}  // namespace mivo::records
