// What a request header may hold before anything is sent.
#pragma once
#include <string_view>

#include "core/runtime/result.hpp"

namespace mivo::http {

// A header name is one or more HTTP token characters.
bool is_header_name(std::string_view name);

// A header value holds no control character (U+0000 to U+001F, tab included, and U+007F):
// a CR or LF could otherwise start a header or a request of its own.
bool is_header_value(std::string_view value);

// Both checks; the failure names the header but never quotes its value (which may be a
// credential).
Status check_header(std::string_view name, std::string_view value);

}  // namespace mivo::http
