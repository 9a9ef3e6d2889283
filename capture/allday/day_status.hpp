// The all-day status that the all-day commands answer: a JSON object whose members come out in
// byte-wise order of their keys. Times are whole milliseconds (cut toward zero, 0 for negative or
// NaN, the largest unsigned 64-bit number beyond it).
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "capture/allday/day_store.hpp"
#include "core/json/value.hpp"

namespace mivo::allday {

std::uint64_t secs_to_ms(double secs);

// A span [start, length] as [start in ms, length or null].
json::Value span_to_json_pair(const std::array<double, 2>& span);

// The entry of one closed meeting, or nothing when the meetings folder is not known.
std::optional<json::Value> closed_meeting_entry(const std::optional<std::filesystem::path>& meetings_dir,
                                                const Meeting& meeting);

// The status object of the day (the caller holds the Days lock).
json::Value day_status(const DayState& days);

}  // namespace mivo::allday
