// The strict JSON text reader. It reads one value at a time on demand, so a record is read straight
// from the text without building a tree first. Every failure ends with " at line L column C".
// Refuses: syntax errors, invalid UTF-8 inside strings, control characters in strings, nesting deeper
// than 128, duplicate keys in objects read as free values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace mivo::json {

struct Number {
    enum Kind { Unsigned, Signed, Float } kind = Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

class TextReader {
public:
    static constexpr int kDepthLimit = 128;

    explicit TextReader(std::string_view text) : text_(text) {}

    // --- failure state ---
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }
    // Fails with the position of the last byte read (the usual place for errors about a value).
    bool fail_here(std::string_view message);
    // Fails with the position of the next byte (the usual place for syntax errors).
    bool fail_at_next(std::string_view message);

    // --- bytes ---
    // Skips white space; returns the next byte or -1 at the end.
    int peek_ws();
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    void eat() { ++pos_; }
    std::size_t offset() const { return pos_; }

    // --- values ---
    // Reads a string whose opening quote was eaten. With out == nullptr the string is only checked.
    bool string_body(std::string* out);
    // Reads a number at '-' or a digit.
    bool number(Number& out);
    // Reads the rest of a literal after its first byte was eaten ("ull" of null).
    bool literal_rest(std::string_view rest);
    // Reads any value and drops it.
    bool skip_value();
    // Reads any value into a tree.
    bool value(Value& out);
    // Reads the value ahead as far as needed to describe it, then fails with
    // "invalid type: <found>, expected <expected>". Always returns false.
    bool invalid_type_ahead(std::string_view expected);

    // --- containers (serde-style stepping) ---
    bool enter();  // counts nesting before '[' or '{' is eaten; fails past the limit
    void leave() { ++depth_left_; }
    // In an object after '{': 1 = key read into `key`, 0 = end ('}' not eaten), -1 = failure.
    int next_key(bool& first, std::string& key);
    bool colon();
    // In an array after '[': 1 = an element follows, 0 = end (']' not eaten), -1 = failure.
    int next_element(bool& first);
    // Eats the closing bracket; fails as the text says otherwise.
    bool end_object();
    bool end_array();
    // After the top value: only white space may follow.
    bool end_document();

private:
    bool fail_at(std::size_t index, std::string_view message);
    bool hex4(std::uint32_t& out);
    bool value_at_depth(Value& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_left_ = kDepthLimit;
    bool failed_ = false;
    std::string error_;
};

// Parses a whole text as one free JSON value.
bool parse_value_text(std::string_view text, Value& out, std::string& error);

}  // namespace mivo::json
