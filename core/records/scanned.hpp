// The speech-scan child's one-line answer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace mivo::records {

struct Scanned {
    std::optional<double> duration_sec;            // decoded frames / 48000; null when reading failed
    std::optional<std::vector<std::int32_t>> left;   // window scores 0..100 of the microphone
    std::optional<std::vector<std::int32_t>> right;  // and of the meeting's sound
    std::optional<std::string> why;                // what is missing and why
};
inline const auto& record_info(const Scanned*) {
    using namespace mivo::json;
    static const auto info = record<Scanned>("Scanned", field("durationSec", &Scanned::duration_sec),
                                             field("left", &Scanned::left), field("right", &Scanned::right),
                                             field("why", &Scanned::why));
    return info;
}

// Reads one line of the child's output (without its line end); white space may follow the record.
Result<Scanned> parse_json_text_scanned(std::string_view text);

}  // namespace mivo::records
