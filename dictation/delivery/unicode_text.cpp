/*
 * Converts between UTF-8, scalar values and UTF-16 with ICU, and builds the text searches,
 * lower-casing and character classes on top. Ill-formed input is replaced by U+FFFD rather than
 * refused. Positions are UTF-16 units in utf16_tail_text but indexes of scalars in
 * find_span_starts, so the two must not be mixed. Lengths pass through 32-bit signed integers, as
 * ICU takes them.
 */
#include "dictation/delivery/unicode_text.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace mivo::dictation {

std::u32string to_scalars(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    const auto len = static_cast<std::int32_t>(utf8.size());
    for (std::int32_t i = 0; i < len;) {
        UChar32 c;
        // U8_NEXT moves i forward itself and gives a negative c for an ill-formed sequence.
        U8_NEXT(utf8.data(), i, len, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string from_scalars(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) {
        char buf[4];
        std::int32_t n = 0;
        UBool error = false;
        U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, static_cast<UChar32>(c), error);
        // Set for a surrogate or a value above U+10FFFF, which UTF-8 cannot hold; the three bytes
        // added instead are U+FFFD.
        if (error) {
            out += "\xEF\xBF\xBD";
            continue;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string utf16_tail_text(std::string_view text, std::size_t end, std::size_t count) {
    const auto units = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    const std::size_t n = static_cast<std::size_t>(units.length());
    const std::size_t stop = std::min(end, n);
    // Comparing first keeps the unsigned subtraction from wrapping. With 5 units, end 9 and count
    // 3, stop is 5 and start 2; with count 8, start is 0.
    std::size_t start = count > stop ? 0 : stop - count;
    // Moving forward past half a pair makes the result one unit shorter than asked, never longer.
    if (start < stop && U16_IS_TRAIL(units.charAt(static_cast<std::int32_t>(start)))) ++start;
    std::string out;
    // toUTF8String turns unpaired surrogates into U+FFFD.
    units.tempSubStringBetween(static_cast<std::int32_t>(start), static_cast<std::int32_t>(stop)).toUTF8String(out);
    return out;
}

std::vector<std::size_t> find_span_starts(const std::u32string& haystack, const std::u32string& needle,
                                          std::size_t first, std::size_t last) {
    std::vector<std::size_t> starts;
    // The size test must come before the subtraction below, which would wrap for a needle longer
    // than the haystack.
    if (first > last || needle.empty() || needle.size() > haystack.size()) return starts;
    // The last start where the needle still fits: 5 characters and a needle of 2 give 3. "aa" in
    // "aaa" is found at 0 and 1.
    last = std::min(last, haystack.size() - needle.size());
    for (std::size_t p = first; p <= last; ++p)
        if (haystack.compare(p, needle.size(), needle) == 0) starts.push_back(p);
    return starts;
}

std::string lower_text(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the result the same whatever the user's language; Turkish rules would
    // lower "I" to a dotless i.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_letter(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
bool is_lower(char32_t c) {
    // U+00AA is the first lowercase character beyond ASCII, as U+00C0 is the first uppercase one
    // below, so these bounds skip lookups without changing an answer.
    return (c >= 'a' && c <= 'z') || (c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE));
}
bool is_upper(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE));
}
bool is_numeric(char32_t c) {
    // Any numeric type counts, so fractions such as U+00BD are numeric as well as digits.
    return (c >= '0' && c <= '9') || u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string lower_extension(std::string_view path) {
    std::size_t slash = path.find_last_of('/');
    // Cutting the folders off first keeps a dot in a folder's name, as in "a.b/c", from counting.
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return {};
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return lower_text(name.substr(dot + 1));
}

}  // namespace mivo::dictation
