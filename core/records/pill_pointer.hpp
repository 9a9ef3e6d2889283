// The pointer over the pill: the payload of "mivo://pill-pointer".
#pragma once
#include <optional>
#include <string>

#include "core/json/record.hpp"

namespace mivo::records {

struct PillPointer {
    double x = 0;
    double y = 0;
};
inline const auto& record_info(const PillPointer*) {
    using namespace mivo::json;
    static const auto info = record<PillPointer>("PillPointer", field("x", &PillPointer::x), field("y", &PillPointer::y));
    return info;
}
// The payload of "mivo://pill-pointer": null when the pointer has left the pill.
std::string serialize_point(const std::optional<PillPointer>& point);

}  // namespace mivo::records
