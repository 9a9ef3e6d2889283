// A value a person set (a switch's, an environment variable's) as a line on standard error names it:
// in double quotes, `"` and `\` escaped, control characters and bytes that are not UTF-8 written as
// escapes, and a long value cut with "…" after its first 60 bytes, so that the line stays one
// readable line whatever the value holds.
#pragma once
#include <string>
#include <string_view>

namespace mivo {

std::string said_value(std::string_view value);

}  // namespace mivo
