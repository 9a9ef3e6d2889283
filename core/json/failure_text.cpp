/*
 * Builds failure sentences in two layers. The found_ functions describe the offending value, with
 * found_value() choosing among them by the JSON type, and the invalid_ functions join such a
 * description to what was expected. The codecs call both and pass the finished text on. Everything
 * is returned as an owned string, with no state shared between calls.
 */
#include "core/json/failure_text.hpp"

#include <cstdio>

#include "core/json/number_format.hpp"

namespace mivo::json {

std::string found_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_signed(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_float(double v) { return "floating point `" + f64_text(v) + "`"; }
std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string found_string(std::string_view s) {
    // Quoted with the escapes a debugging print would use.
    std::string out = "string \"";
    // Bytes are taken as unsigned so that those of multi-byte UTF-8 characters (0x80 and up) are
    // copied unchanged; as negative chars they would pass the `c < 0x20` test and be escaped.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

std::string found_value(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded: return found_null();
        case Value::value_t::boolean: return found_bool(v.get<bool>());
        case Value::value_t::number_unsigned: return found_unsigned(v.get<std::uint64_t>());
        case Value::value_t::number_integer: return found_signed(v.get<std::int64_t>());
        case Value::value_t::number_float: return found_float(v.get<double>());
        case Value::value_t::string: return found_string(v.get_ref<const std::string&>());
        case Value::value_t::array:
        case Value::value_t::binary: return found_sequence();
        case Value::value_t::object: return found_map();
    }
    // The switch has no default, so this covers a type value outside the listed ones and gives
    // each path a return.
    return found_null();
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    std::string s = "invalid type: ";
    s.append(found).append(", expected ").append(expected);
    return s;
}

// For a value of an acceptable kind whose content does not fit, such as 300 for a u8;
// invalid_type() is for the wrong kind.
std::string invalid_value(std::string_view found, std::string_view expected) {
    std::string s = "invalid value: ";
    s.append(found).append(", expected ").append(expected);
    return s;
}

std::string invalid_length(std::size_t len, std::string_view expected) {
    std::string s = "invalid length " + std::to_string(len) + ", expected ";
    s.append(expected);
    return s;
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t count) {
    std::string s = "unknown variant `" + std::string(found) + "`, ";
    // Returns before names is read, so a null pointer is fine with a count of 0. Three or more
    // names take the list form below: "expected one of `a`, `b`, `c`".
    if (count == 0) return s + "there are no variants";
    s += "expected ";
    if (count == 1) return s + "`" + std::string(names[0]) + "`";
    if (count == 2) return s + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    s += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) s += ", ";
        s += "`" + std::string(names[i]) + "`";
    }
    return s;
}

std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> names) {
    // The list's array lives until this call returns, and the result copies the names, so no view
    // into it escapes.
    return unknown_variant(found, names.begin(), names.size());
}

}  // namespace mivo::json
