// Unicode text as delivery and the word rules take it: the last UTF-16 units of a text, the places of
// one character sequence in another, lower-casing (of a text and of a file name's extension), the
// character classes of the word rules, and UTF-8 to scalar values and back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::dictation {

// The UTF-16 units [max(0, min(end, n) - count), min(end, n)) of the text as UTF-8, never starting
// inside a surrogate pair; unpaired surrogates become U+FFFD.
std::string utf16_tail_text(std::string_view text, std::size_t end, std::size_t count);

// Every start p in [first, last] where `needle` equals haystack[p, p + needle.size()), ascending;
// occurrences may overlap.
std::vector<std::size_t> find_span_starts(const std::u32string& haystack, const std::u32string& needle,
                                          std::size_t first, std::size_t last);

// The part of the last path component after its last "." (none for "x", ".profile", ".." and a
// name ending in "."), lower-cased by the full Unicode mapping; empty when there is none.
std::string lower_extension(std::string_view path);

// The text lower-cased by the full Unicode mapping (root locale).
std::string lower_text(std::string_view text);

// Character classes of the word rules, by Unicode's properties (ASCII answered without a lookup).
bool is_space(char32_t c);
bool is_letter(char32_t c);
bool is_lower(char32_t c);
bool is_upper(char32_t c);
bool is_numeric(char32_t c);
inline bool is_alnum(char32_t c) { return is_letter(c) || is_numeric(c); }

// Unicode scalar values of UTF-8 text (ill-formed sequences become U+FFFD), and back.
std::u32string to_scalars(std::string_view utf8);
std::string from_scalars(std::u32string_view scalars);

}  // namespace mivo::dictation
