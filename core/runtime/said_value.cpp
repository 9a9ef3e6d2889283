/*
 * Walks the value once, taking one whole UTF-8 sequence or one stray byte at a time, and appends
 * it as it stands or as an escape. A 0 from sequence_at sends the lead byte alone through
 * escape_byte, and the walk resumes at the next byte.
 */
#include "core/runtime/said_value.hpp"

#include <cstdio>

namespace mivo {
namespace {

constexpr std::size_t kMostBytes = 60;

// Length of the well-formed UTF-8 sequence at `p` (lead byte 0x80 or above), or 0.
std::size_t sequence_at(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = 3;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else return 0;
    // The length test comes first, so a sequence cut off by the end is not read past it. Only the
    // second byte has narrowed bounds, which rule out overlong forms, surrogates and values above
    // U+10FFFF.
    if (std::size_t(end - p) < n || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return n;
}

void escape_byte(std::string& out, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
}

}  // namespace

std::string said_value(std::string_view value) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    const auto* end = p + value.size();
    std::size_t taken = 0;
    while (p < end) {
        const unsigned char c = *p;
        const std::size_t n = c < 0x80 ? 1 : sequence_at(p, end);
        // Counts input bytes, not the escapes written, and never splits a sequence: with 59 taken,
        // a two-byte character would make 61, so the ellipsis replaces it.
        if (taken + (n ? n : 1) > kMostBytes) {
            out += "…";
            break;
        }
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F || n == 0) {
            escape_byte(out, c);
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
        }
        taken += n ? n : 1;
        p += n ? n : 1;
    }
    out.push_back('"');
    return out;
}

}  // namespace mivo
