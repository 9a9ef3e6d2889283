// Small text helpers of delivery and its listeners: the last UTF-16 units of a text, the places of
// one character sequence in another, the pill's language and microphone events, and the lower-cased
// extension of a file name, lower-casing and the character classes of the word rules.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The language of a "mivo://pill-language" payload ({"code": ...}), when it is one the pill offers.
std::optional<std::string> read_language_code(std::string_view payload);

// The microphone of a "mivo://pill-mic" payload ({"name": ...}).
struct MicChoice {
    enum class Kind { refused, system_default, named };
    Kind kind = Kind::refused;
    std::string name;  // for `named`, as sent
    friend bool operator==(const MicChoice&, const MicChoice&) = default;
};
MicChoice read_mic_name(std::string_view payload);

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
