// Standard reason phrases of HTTP status codes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mivo::http {

// The standard reason phrase of `code` ("Service Unavailable" for 503), or none.
std::optional<std::string_view> reason_phrase(std::uint16_t code);

// The status as its number, a blank and its reason phrase ("503 Service Unavailable");
// "<unknown status code>" stands in for a code without a standard phrase.
std::string status_with_reason(std::uint16_t code);

}  // namespace mivo::http
