/*
 * Replaces ill-formed UTF-8 and shortens text without splitting a character. utf8_lossy asks
 * sequence_at at each position: a length above 0 is copied through, while 0 means that `bad` bytes
 * give way to one replacement character. The cutting functions look only for continuation bytes
 * and do not validate, so they count on well-formed text.
 */
#include "service/http/utf8_text.hpp"

namespace mivo::http {
namespace {

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence at `i`, or 0 with `bad` set to how many bytes
// form the ill-formed subpart to replace.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    // These bounds hold for the second byte alone; the narrowed ones shut out overlong forms (E0,
    // F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) { need = 2; lo = 0xA0; }
    else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
    else if (b0 == 0xED) { need = 2; hi = 0x9F; }
    else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) { need = 3; lo = 0x90; }
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) { need = 3; hi = 0x8F; }
    else { bad = 1; return 0; }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        const auto c = static_cast<unsigned char>(s[i + k]);
        const bool ok = (k == 1) ? (c >= lo && c <= hi) : is_cont(c);
        if (!ok) break;
    }
    if (k == need + 1) return k;
    // E2 82 41 gives 2, and the 41 is read afresh; k is at least 1, so the caller's loop moves on.
    bad = k;
    return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // The text is longer than max_bytes, so text[end] exists. "aé" cut at 2 steps back to 1.
    std::size_t end = max_bytes;
    // Step back over continuation bytes so the cut falls before the character they belong to.
    while (end > 0 && is_cont(static_cast<unsigned char>(text[end]))) --end;
    return text.substr(0, end);
}

std::string cut_with_ellipsis(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::string out(utf8_prefix(text, max_bytes));
    out.append("\xE2\x80\xA6");
    return out;
}

}  // namespace mivo::http
