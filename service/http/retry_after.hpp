// How long a service that is busy asks to be left alone: its Retry-After header.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/http/http_client.hpp"

namespace mivo::http {

// The seconds a Retry-After value asks to wait, counted from `now_unix_s`: a whole number of seconds
// (at most 9 digits), or an HTTP date (the time until it, at least 0); none for anything else.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value, std::int64_t now_unix_s);

// The value of the answer's first header of that name (ASCII case ignored), blanks around it trimmed.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name);

}  // namespace mivo::http
