// The values of members taken from the journal's bytes (see journal_tokens.hpp).
#include "dictation/delivery/journal_tokens.hpp"

#include <charconv>
#include <cstring>

#include "core/json/text_reader.hpp"
#include "core/json/utf8.hpp"
#include "core/json/writer.hpp"
#include "dictation/delivery/journal_line.hpp"

namespace mivo::dictation::journal_parts {

using namespace std::string_view_literals;

// Reads backwards from the value: colon, quote, name, quote, then a comma or opening brace. That
// takes k + 4 bytes, so for app in {"app":"x"} the value can begin at 7 at the earliest. A blank
// around the colon makes the answer false, and text_at then searches the line instead.
bool names_member_here(std::string_view line, std::size_t pos, std::string_view key) {
    const std::size_t k = key.size();
    return pos >= k + 4 && pos < line.size() && line[pos - 1] == ':' && line[pos - 2] == '"' &&
           line.compare(pos - 2 - k, k, key) == 0 && line[pos - 3 - k] == '"' &&
           (line[pos - 4 - k] == ',' || line[pos - 4 - k] == '{');
}

Token string_token(std::string_view raw) {
    bool escaped = false;
    // The closing quote must be the last byte, so a string with anything after it is refused.
    if (raw.size() < 2 || raw.front() != '"' || closed_string_end(raw, 0, &escaped) != raw.size()) return {};
    return {raw, escaped};
}

Token text_at(LineSource& lines, JournalOffset at, std::string_view key) {
    if (at == kNowhere) return {};
    const auto [bytes, pos] = lines.near(at);
    if (names_member_here(bytes, pos, key) && bytes[pos] == '"') {
        bool escaped = false;
        const std::size_t end = closed_string_end(bytes, pos, &escaped);
        // No closing quote may only mean that the bytes at hand stop inside the string, so the
        // whole line is fetched and searched before giving up.
        if (end != std::string_view::npos) return {bytes.substr(pos, end - pos), escaped};
    }
    const auto [line, line_pos] = lines.line_at(at);
    (void)line_pos;
    return string_token(member_token(line, key));
}

void append_token(std::string& out, const Token& token) {
    if (token.raw.empty()) {
        out.append("null"sv);
        return;
    }
    if (!token.escaped) {
        out.append(token.raw);
        return;
    }
    json::Value v;
    std::string error;
    // A token that can't be read becomes null, which keeps the answer well formed.
    if (json::parse_value_text(token.raw, v, error) && v.is_string()) json::append_string(out, v.get_ref<const std::string&>());
    else out.append("null"sv);
}

std::string_view token_text(const Token& token, std::string& scratch) {
    // The token must not be empty: cutting off the two quotes needs at least two bytes, and substr
    // throws when its start lies past the end. Callers test raw first.
    if (!token.escaped) return token.raw.substr(1, token.raw.size() - 2);
    json::Value v;
    std::string error;
    scratch.clear();
    if (json::parse_value_text(token.raw, v, error) && v.is_string()) scratch = v.get<std::string>();
    return scratch;
}

std::string_view trimmed(std::string_view text) {
    // Bytes from 0x80 up are never settled here, as they may belong to a Unicode blank; such texts
    // take the full trim.
    auto settled = [](unsigned char c) { return c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D); };
    if (!text.empty() && settled(static_cast<unsigned char>(text.front())) &&
        settled(static_cast<unsigned char>(text.back())))
        return text;
    return trim_unicode_space(text);
}

void append_text(std::string& out, std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            json::append_string(out, text);
            return;
        }
    out.push_back('"');
    out.append(text);
    out.push_back('"');
}

std::optional<std::uint64_t> unsigned_token(std::string_view token) {
    // The largest 64-bit value has 20 digits. A larger number of the same length is caught by
    // from_chars as out of range.
    if (token.empty() || token.size() > 20) return std::nullopt;
    // Zero itself passes, but 07 does not, as JSON allows no leading zeros.
    if (token.size() > 1 && token[0] == '0') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    // Parsing must reach the end of the token: 12.5 stops at the point and gives none.
    if (ec != std::errc() || p != token.data() + token.size()) return std::nullopt;
    return v;
}

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, p);
}

bool valid_text(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            // The mask picks the top bit of each of the eight bytes, so byte order does not
            // matter. The copy by memcpy allows a start at any alignment.
            if ((w & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = json::utf8_sequence(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

}  // namespace mivo::dictation::journal_parts
