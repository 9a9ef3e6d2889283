/*
 * Writes a pointer position as JSON, or null without one.
 */
#include "core/records/pill_pointer.hpp"

namespace mivo::records {

std::string serialize_point(const std::optional<PillPointer>& point) {
    return point ? json::write(*point) : std::string("null");
}

}  // namespace mivo::records
