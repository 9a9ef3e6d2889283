/*
 * Reads JSON by moving one byte position forward over a text it does not own, so the text must
 * outlive the reader. Records and free values share the same steps for a container: enter(), eat
 * the opening bracket, next_key() or next_element() until it returns 0, leave(), then end_object()
 * or end_array(). Free values recurse through value_at_depth(), while a record codec calls the
 * steps itself and reads each member by its type. Every failure goes through fail_at(), and the
 * position is not wound back, so a caller stops at the first false or -1. The top value must be
 * followed by end_document().
 */
#include "core/json/text_reader.hpp"

#include <charconv>
#include <cmath>

#include "core/json/failure_text.hpp"
#include "core/json/utf8.hpp"

namespace mivo::json {

namespace {

bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}


}  // namespace

// Keeps the first failure: later calls return false without touching the message, so callers may
// fail again while unwinding. The line is found by counting newlines before index, and the column
// is the number of bytes, not characters, between the last of them and index. The count runs over
// the text only on failure, so successful reads need no line bookkeeping.
bool TextReader::fail_at(std::size_t index, std::string_view message) {
    if (failed_) return false;
    failed_ = true;
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < index; ++i)
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    error_.assign(message);
    error_ += " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
    return false;
}

bool TextReader::fail_here(std::string_view message) { return fail_at(pos_, message); }

bool TextReader::fail_at_next(std::string_view message) {
    return fail_at(pos_ + 1 < text_.size() ? pos_ + 1 : text_.size(), message);
}

int TextReader::peek_ws() {
    while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return peek();
}

// Each byte is eaten before it is compared, so a mismatch is placed at the wrong byte itself:
// "nul1" fails at column 4.
bool TextReader::literal_rest(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
        char got = text_[pos_++];
        if (got != expected) return fail_here("expected ident");
    }
    return true;
}

// Reads the four digits after a backslash and u. All four bytes are eaten even when one is not a
// hex digit, so the failure is placed after the whole group. With fewer than four bytes left the
// position moves to the end of the text and the failure is an end of input, whatever those bytes
// are.
bool TextReader::hex4(std::uint32_t& out) {
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return fail_here("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        int d = hex_digit(static_cast<unsigned char>(text_[pos_ + i]));
        if (d < 0) ok = false;
        v = (v << 4) | static_cast<std::uint32_t>(d < 0 ? 0 : d);
    }
    pos_ += 4;
    if (!ok) return fail_here("invalid escape");
    out = v;
    return true;
}

// Starts just after the opening quote and ends just after the closing one. Unescaped bytes are not
// copied one by one: run marks where the pending stretch begins, and it is appended in one go when
// a quote, an escape or a control character is met.
bool TextReader::string_body(std::string* out) {
    const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
    const auto* end = base + text_.size();
    bool bad_utf8 = false;
    if (out) out->clear();
    std::size_t run = pos_;
    for (;;) {
        // Fast scan over plain ASCII.
        while (pos_ < text_.size()) {
            unsigned char c = base[pos_];
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++pos_;
        }
        if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
        unsigned char c = base[pos_];
        if (c >= 0x80) {
            // The sequence stays in the pending run and is copied with it. An ill-formed byte is
            // only noted and stepped over, so the scan goes on to the closing quote and reports it
            // there; a bad escape, a control character or the end of the text met before that
            // quote is reported instead.
            std::size_t n = utf8_sequence(base + pos_, end);
            if (n == 0) {
                bad_utf8 = true;
                n = 1;
            }
            pos_ += n;
            continue;
        }
        if (out) out->append(text_.data() + run, pos_ - run);
        if (c == '"') {
            ++pos_;
            if (bad_utf8) return fail_here("invalid unicode code point");
            return true;
        }
        if (c < 0x20) {
            ++pos_;
            return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
        // Escape.
        ++pos_;
        if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
        char e = text_[pos_++];
        char simple = 0;
        switch (e) {
            case '"': simple = '"'; break;
            case '\\': simple = '\\'; break;
            case '/': simple = '/'; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'u': break;
            default: return fail_here("invalid escape");
        }
        if (simple) {
            if (out) out->push_back(simple);
        } else {
            std::uint32_t n;
            if (!hex4(n)) return false;
            if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
            if (n >= 0xD800 && n <= 0xDBFF) {
                if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
                if (text_[pos_] != '\\') {
                    // Eats the unexpected byte so that the reported position includes it.
                    ++pos_;
                    return fail_here("unexpected end of hex escape");
                }
                ++pos_;
                if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
                if (text_[pos_] != 'u') {
                    ++pos_;
                    return fail_here("unexpected end of hex escape");
                }
                ++pos_;
                std::uint32_t n2;
                if (!hex4(n2)) return false;
                if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
                // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600.
                n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
            }
            if (out) append_utf8(*out, n);
        }
        // The next run starts after the escape; otherwise its source bytes would be copied along
        // with the decoded character.
        run = pos_;
    }
}

// Checks the grammar and gathers the integer digits in one pass, then picks the kind. A number
// without fraction or exponent stays an exact integer when it fits 64 bits; the rest are converted
// from their text to a double.
bool TextReader::number(Number& out) {
    std::size_t start = pos_;
    bool positive = true;
    if (peek() == '-') {
        positive = false;
        ++pos_;
    }
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    unsigned char c = static_cast<unsigned char>(text_[pos_++]);
    std::uint64_t significand = 0;
    bool overflow = false;
    if (c == '0') {
        int n = peek();
        // A leading zero must stand alone before the fraction or exponent, so "01" is refused
        // while "0.1" and "0e1" go on.
        if (n >= '0' && n <= '9') return fail_at_next("invalid number");
    } else if (c >= '1' && c <= '9') {
        significand = c - '0';
        for (;;) {
            int n = peek();
            if (n < '0' || n > '9') break;
            unsigned d = static_cast<unsigned>(n - '0');
            // Tests before multiplying, so significand never wraps. With 1844674407370955161 read
            // so far, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 sets
            // overflow. The remaining digits are still eaten, and the number becomes a float.
            if (!overflow && significand > (UINT64_MAX - d) / 10) overflow = true;
            if (!overflow) significand = significand * 10 + d;
            ++pos_;
        }
    } else {
        return fail_here("invalid number");
    }
    bool is_float = overflow;
    if (peek() == '.') {
        is_float = true;
        ++pos_;
        bool digit = false;
        while (peek() >= '0' && peek() <= '9') {
            ++pos_;
            digit = true;
        }
        if (!digit) {
            if (peek() < 0) return fail_at_next("EOF while parsing a value");
            return fail_at_next("invalid number");
        }
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
        unsigned char d = static_cast<unsigned char>(text_[pos_++]);
        if (d < '0' || d > '9') return fail_here("invalid number");
        while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!is_float) {
        if (positive) {
            out.kind = Number::Unsigned;
            out.u = significand;
            return true;
        }
        // The bound is 2^63, the magnitude of INT64_MIN. The subtraction is done unsigned, where
        // wrapping is defined: 0 - 5 becomes 2^64 - 5, which converts to -5.
        if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            out.kind = Number::Signed;
            out.i = static_cast<std::int64_t>(0 - significand);
            return true;
        }
        // "-0" and integers below the signed range are floats.
    }
    double v = 0;
    // The minus sign is left out here and put back at the end, which also turns "-0" into negative
    // zero.
    auto r = std::from_chars(text_.data() + start + (positive ? 0 : 1), text_.data() + pos_, v);
    // The same code is given for 1e999 and 1e-999. The second conversion tells them apart, as it
    // yields infinity just for the first; it needs a copy because strtod expects a terminating
    // zero.
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow is an error; underflow reads as zero.
        double probe = std::strtod(std::string(text_.substr(start, pos_ - start)).c_str(), nullptr);
        if (std::isinf(probe)) return fail_here("number out of range");
        v = 0;
    }
    out.kind = Number::Float;
    out.f = positive ? v : -v;
    return true;
}

// The counter starts at kDepthLimit, 128, so 127 containers may be open at once and the next one
// brings it to zero and fails. This also bounds the recursion of value_at_depth(). Each success
// must be paired with leave(), or sibling containers would use up the depth.
bool TextReader::enter() {
    if (--depth_left_ <= 0) {
        ++depth_left_;
        return fail_at_next("recursion limit exceeded");
    }
    return true;
}

int TextReader::next_key(bool& first, std::string& key) {
    int c = peek_ws();
    if (c == '}') return 0;
    // A comma before the first member is not eaten here and ends up as "key must be a string".
    if (c == ',' && !first) {
        ++pos_;
        c = peek_ws();
    } else if (c >= 0) {
        // The comma operator records the failure and then returns -1, since fail_at_next() itself
        // returns false.
        if (!first) return fail_at_next("expected `,` or `}`"), -1;
        first = false;
    } else {
        return fail_at_next("EOF while parsing an object"), -1;
    }
    if (c == '"') {
        ++pos_;
        return string_body(&key) ? 1 : -1;
    }
    if (c == '}') return fail_at_next("trailing comma"), -1;
    if (c < 0) return fail_at_next("EOF while parsing a value"), -1;
    return fail_at_next("key must be a string"), -1;
}

bool TextReader::colon() {
    int c = peek_ws();
    if (c == ':') {
        ++pos_;
        return true;
    }
    if (c < 0) return fail_at_next("EOF while parsing an object");
    return fail_at_next("expected `:`");
}

// Eats the comma but not the element: after a 1 the caller must read a value before the next call.
// A closing bracket straight after a comma is refused, so 0 means an empty array or one that ended
// after an element.
int TextReader::next_element(bool& first) {
    int c = peek_ws();
    if (c < 0) return fail_at_next("EOF while parsing a list"), -1;
    if (c == ']') return 0;
    if (first) {
        first = false;
        return 1;
    }
    if (c != ',') return fail_at_next("expected `,` or `]`"), -1;
    ++pos_;
    c = peek_ws();
    if (c == ']') return fail_at_next("trailing comma"), -1;
    if (c < 0) return fail_at_next("EOF while parsing a value"), -1;
    return 1;
}

bool TextReader::end_object() {
    int c = peek_ws();
    if (c == '}') {
        ++pos_;
        return true;
    }
    if (c == ',') return fail_at_next("trailing comma");
    if (c < 0) return fail_at_next("EOF while parsing an object");
    return fail_at_next("trailing characters");
}

bool TextReader::end_array() {
    int c = peek_ws();
    if (c == ']') {
        ++pos_;
        return true;
    }
    // Reached when a record in array form has taken all its fields and the text goes on. With two
    // fields, "[1,2,3]" fails as trailing characters and "[1,2,]" as a trailing comma.
    if (c == ',') {
        ++pos_;
        if (peek_ws() == ']') return fail_at_next("trailing comma");
        return fail_at_next("trailing characters");
    }
    if (c < 0) return fail_at_next("EOF while parsing a list");
    return fail_at_next("trailing characters");
}

bool TextReader::end_document() {
    if (peek_ws() >= 0) return fail_at_next("trailing characters");
    return true;
}

// Scalars are read to their end first, so a malformed one reports its own syntax error rather than
// the type mismatch, and the mismatch is placed after the value. For an array or object the
// bracket is not eaten, and the failure is placed just before it.
bool TextReader::invalid_type_ahead(std::string_view expected) {
    int c = peek_ws();
    std::string found;
    switch (c) {
        case 'n':
            ++pos_;
            if (!literal_rest("ull")) return false;
            found = found_null();
            break;
        case 't':
            ++pos_;
            if (!literal_rest("rue")) return false;
            found = found_bool(true);
            break;
        case 'f':
            ++pos_;
            if (!literal_rest("alse")) return false;
            found = found_bool(false);
            break;
        case '"': {
            ++pos_;
            std::string s;
            if (!string_body(&s)) return false;
            found = found_string(s);
            break;
        }
        case '[': found = found_sequence(); break;
        case '{': found = found_map(); break;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                if (!number(n)) return false;
                found = n.kind == Number::Unsigned ? found_unsigned(n.u)
                        : n.kind == Number::Signed ? found_signed(n.i)
                                                   : found_float(n.f);
                break;
            }
            if (c < 0) return fail_at_next("EOF while parsing a value");
            return fail_at_next("expected value");
    }
    return fail_here(invalid_type(found, expected));
}

// Fills out as it goes, so after a failure it may hold the elements or members read so far; the
// result counts only when true is returned.
bool TextReader::value_at_depth(Value& out) {
    int c = peek_ws();
    switch (c) {
        case 'n': ++pos_; if (!literal_rest("ull")) return false; out = nullptr; return true;
        case 't': ++pos_; if (!literal_rest("rue")) return false; out = true; return true;
        case 'f': ++pos_; if (!literal_rest("alse")) return false; out = false; return true;
        case '"': {
            ++pos_;
            std::string s;
            if (!string_body(&s)) return false;
            out = std::move(s);
            return true;
        }
        case '[': {
            if (!enter()) return false;
            ++pos_;
            out = Value::array();
            bool first = true;
            for (;;) {
                int step = next_element(first);
                if (step < 0) return false;
                if (step == 0) break;
                Value element;
                if (!value_at_depth(element)) return false;
                out.push_back(std::move(element));
            }
            leave();
            return end_array();
        }
        case '{': {
            if (!enter()) return false;
            ++pos_;
            out = Value::object();
            bool first = true;
            std::string key;
            for (;;) {
                int step = next_key(first, key);
                if (step < 0) return false;
                if (step == 0) break;
                // Checked before the colon and the value are read, so the failure is placed right
                // after the second key.
                if (out.contains(key)) return fail_here(duplicate_field(key));
                if (!colon()) return false;
                Value member;
                if (!value_at_depth(member)) return false;
                out[key] = std::move(member);
            }
            leave();
            return end_object();
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                if (!number(n)) return false;
                if (n.kind == Number::Unsigned) out = n.u;
                else if (n.kind == Number::Signed) out = n.i;
                else out = n.f;
                return true;
            }
            if (c < 0) return fail_at_next("EOF while parsing a value");
            return fail_at_next("expected value");
    }
}

bool TextReader::value(Value& out) { return value_at_depth(out); }

// Goes through the full reader, so a skipped value obeys the same rules as a kept one: a duplicate
// key or too deep nesting inside an unknown member still fails the read. The tree is built and
// then dropped.
bool TextReader::skip_value() {
    Value ignored;
    return value_at_depth(ignored);
}

// The error is written just on failure. When the value is followed by further text, out already
// holds that value although false is returned.
bool parse_value_text(std::string_view text, Value& out, std::string& error) {
    TextReader r(text);
    if (!r.value(out) || !r.end_document()) {
        error = r.error();
        return false;
    }
    return true;
}

}  // namespace mivo::json
