/*
 * Judges a header byte by byte, the name before the value, and turns the first broken rule into a
 * failure with its reason.
 */
#include "service/http/header_rules.hpp"

#include <string>

namespace mivo::http {

bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool is_header_value(std::string_view value) {
    for (const char ch : value) {
        // Unsigned, so a UTF-8 byte such as 0xC3 does not count as below 0x20 where char is
        // signed. An empty value passes.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

Status check_header(std::string_view name, std::string_view value) {
    if (!is_header_name(name)) return fail("a header name is not valid");
    if (!is_header_value(value)) {
        return fail("the value of the header \"" + std::string(name) + "\" holds a control character");
    }
    return {};
}

}  // namespace mivo::http
