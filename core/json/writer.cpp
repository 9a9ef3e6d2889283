/*
 * Appends compact JSON text to a string the caller owns. append_value switches on the value's type
 * and calls itself for array elements and object members, so the recursion goes as deep as the
 * nesting; strings and object keys both pass through append_string. Nothing is cleared first, so a
 * larger text can be built up piece by piece.
 */
#include "core/json/writer.hpp"

#include "core/json/utf8.hpp"

namespace mivo::json {

// `run` marks the first byte not yet written. Bytes that need no change just lengthen the run,
// which is copied in one append before each escape or replacement and once more at the end.
void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    const char* run = s.data();
    const char* end = s.data() + s.size();
    for (const char* p = run; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            // Text is written as UTF-8: a byte that starts no well-formed sequence becomes U+FFFD.
            std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                          reinterpret_cast<const unsigned char*>(end));
            if (n) {
                // The loop's own ++p covers the last byte: for a three-byte sequence p moves 2
                // here and 1 there. The bytes stay in the run and are copied unchanged.
                p += n - 1;
                continue;
            }
            out.append(run, p);
            out.append("\xEF\xBF\xBD");
            // Only one byte is given up, and the next is tried afresh, so two stray bytes 0x80
            // 0x80 become two U+FFFD.
            run = p + 1;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(run, p);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: {
                char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.append(u, 6);
            }
        }
        run = p + 1;
    }
    out.append(run, end);
    out.push_back('"');
}

void append_value(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded: out.append("null"); break;
        case Value::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
        case Value::value_t::number_unsigned: append_u64(out, v.get<std::uint64_t>()); break;
        case Value::value_t::number_integer: append_i64(out, v.get<std::int64_t>()); break;
        case Value::value_t::number_float:
            if (!append_f64(out, v.get<double>())) out.append("null");
            break;
        case Value::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
        case Value::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                append_value(out, e);
            }
            out.push_back(']');
            break;
        }
        case Value::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, it.key());
                out.push_back(':');
                append_value(out, it.value());
            }
            out.push_back('}');
            break;
        }
        case Value::value_t::binary: out.append("null"); break;
    }
}

std::string write_value(const Value& v) {
    std::string out;
    append_value(out, v);
    return out;
}

}  // namespace mivo::json
