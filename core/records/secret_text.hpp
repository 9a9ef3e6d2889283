// A credential that arrives as a JSON string (an engine key, an access token). It is read like any
// text field, but:
//  - it has no writer, so a record that holds one cannot be written by mistake (mivo::json::write
//    of such a record does not compile);
//  - when the value has the wrong kind, the failure text says what kind it was without quoting it
//    ("invalid type: integer, expected a string"), so a mistyped credential never reaches a failure
//    text, the pages' logs or ours.
#pragma once
#include <string>
#include <string_view>

#include "core/json/codec.hpp"

namespace mivo::records {

struct SecretText {
    std::string value;

    bool empty() const { return value.empty(); }
    friend bool operator==(const SecretText&, const SecretText&) = default;
};

}  // namespace mivo::records

template <>
struct mivo::json::Codec<mivo::records::SecretText> {
    static std::string_view expected() { return "a string"; }

    // Describes a found value without its content.
    static std::string kind_of(const Value& v) {
        if (v.is_number_float()) return "floating point";
        if (v.is_number()) return "integer";
        return found_value(v);  // null, boolean, sequence or map carry no content in their description
    }

    static bool from_value(const Value& v, mivo::records::SecretText& out, std::string& error) {
        if (!v.is_string()) return error = invalid_type(kind_of(v), expected()), false;
        out.value = v.get_ref<const std::string&>();
        return true;
    }

    static bool from_text(TextReader& r, mivo::records::SecretText& out) {
        int c = r.peek_ws();
        if (c == '"') {
            r.eat();
            return r.string_body(&out.value);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number n;
            if (!r.number(n)) return false;
            return r.fail_here(invalid_type(n.kind == Number::Float ? "floating point" : "integer", expected()));
        }
        return r.invalid_type_ahead(expected());
    }
};
