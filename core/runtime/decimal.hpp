// Reading a decimal number that another program or a person wrote.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace mivo {

// An optional "+" and one or more ASCII digits, at most 4294967295 (leading zeros allowed); anything
// else (a sign "-", blanks, other characters, an empty text, a larger number) is none.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

}  // namespace mivo
