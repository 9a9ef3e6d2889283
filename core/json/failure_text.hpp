// The reader's failure sentences and the descriptions of found values inside them
// ("invalid type: integer `5`, expected a string").
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace mivo::json {

// Descriptions of a found value.
std::string found_unsigned(std::uint64_t v);  // integer `5`
std::string found_signed(std::int64_t v);     // integer `-1`
std::string found_float(double v);            // floating point `1.5`
std::string found_string(std::string_view s); // string "abc" (with escapes)
std::string found_bool(bool b);               // boolean `true`
inline std::string found_null() { return "null"; }
inline std::string found_sequence() { return "sequence"; }
inline std::string found_map() { return "map"; }
std::string found_value(const Value& v);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> names);
std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t count);

}  // namespace mivo::json
