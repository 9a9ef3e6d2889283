// The one JSON writer of the program: compact, keys in the order given, strings escaping only `"`,
// `\` and U+0000..U+001F, floats as number_format.hpp says, NaN and infinities as null.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/number_format.hpp"
#include "core/json/value.hpp"

namespace mivo::json {

void append_string(std::string& out, std::string_view s);
void append_value(std::string& out, const Value& v);  // objects in ascending key order
std::string write_value(const Value& v);

// A small builder for answers assembled by hand; keeps commas right.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    std::string& key(std::string_view k) {
        if (!first_) out_.push_back(',');
        first_ = false;
        append_string(out_, k);
        out_.push_back(':');
        return out_;
    }
    void end() { out_.push_back('}'); }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace mivo::json
