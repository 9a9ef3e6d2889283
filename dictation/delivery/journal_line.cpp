/*
 * Turns one journal line into typed members with their byte positions, trying a fast path first.
 * read_journal_line resets the member types and lets scan_line walk the bytes; once that meets a
 * form it does not take, the line is read anew into a JSON tree. A tree has no byte positions, so
 * facts_of_tree takes kinds and values from it and has each_member walk the raw line for the
 * places. The same walk serves the lookups of a single key's raw value, and next_special finds the
 * string ends for both paths.
 */
#include "dictation/delivery/journal_line.hpp"

#include <cstring>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json/text_reader.hpp"

namespace mivo::dictation {
namespace {

using Type = JournalMember::Type;

// Indexed by the numeric value of JournalKey, so the order here must be the order of the enum. The
// two can differ in spelling, as "waitMs" does for wait_ms.
constexpr std::array<std::string_view, static_cast<std::size_t>(JournalKey::count)> kNames = {
    "id", "at", "kind", "user", "heard", "said", "text", "language", "audio", "ms", "app", "outcome", "waitMs",
    "cleanup", "tripped", "reason"};

// The key of a name, or count for one the folds do not look at.
JournalKey key_of(std::string_view name) {
    auto is = [&](JournalKey k) { return name == kNames[static_cast<std::size_t>(k)]; };
    // The length picks the few names worth comparing, four at the most. A new key needs a case
    // here as well as its name in kNames: without it the scanner drops the member, and
    // facts_of_tree finds its value but leaves its pos at 0.
    switch (name.size()) {
        case 2:
            for (auto k : {JournalKey::id, JournalKey::at, JournalKey::ms})
                if (is(k)) return k;
            return JournalKey::count;
        case 3: return is(JournalKey::app) ? JournalKey::app : JournalKey::count;
        case 4:
            for (auto k : {JournalKey::kind, JournalKey::user, JournalKey::said, JournalKey::text})
                if (is(k)) return k;
            return JournalKey::count;
        case 5:
            return is(JournalKey::heard) ? JournalKey::heard : is(JournalKey::audio) ? JournalKey::audio : JournalKey::count;
        case 6:
            return is(JournalKey::wait_ms) ? JournalKey::wait_ms : is(JournalKey::reason) ? JournalKey::reason : JournalKey::count;
        case 7:
            for (auto k : {JournalKey::outcome, JournalKey::cleanup, JournalKey::tripped})
                if (is(k)) return k;
            return JournalKey::count;
        case 8: return is(JournalKey::language) ? JournalKey::language : JournalKey::count;
        default: return JournalKey::count;
    }
}

// Whether the folds decide by the characters of this member (and not only by where it is).
bool characters_matter(JournalKey k) {
    // An escape in one of these sends the whole line to the readers, which decode it; for the
    // other members the scanner goes on and leaves the text empty.
    return k == JournalKey::id || k == JournalKey::at || k == JournalKey::kind || k == JournalKey::audio;
}

// ---- the scanner ----

// The first quote, reverse solidus or control character at or after `i`; the size when none.
inline std::size_t next_special(std::string_view s, std::size_t i) {
    const char* p = s.data();
    const std::size_t n = s.size();
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), solidus = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    // Only full blocks of 16 bytes are loaded, so nothing past the end of the text is read; the
    // loop below takes the rest.
    while (i + 16 <= n) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // The unsigned minimum with 0x1F equals the byte itself only for bytes up to 0x1F: 0x0A
        // stays 0x0A and is a hit, while 'A' (0x41) and a UTF-8 byte such as 0xC3 both become 0x1F
        // and are none.
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, solidus)),
                                          _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));
        // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first
        // hit: a mask of 0b100100 gives i + 2.
        if (const int mask = _mm_movemask_epi8(hits)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20) return i;
    }
    return n;
}

// Reads a line of the writers' form; false for any other line (left to the readers).
bool scan_line(std::string_view line, JournalLineFacts& f) {
    const std::size_t n = line.size();
    // The closing brace as last byte also keeps the reads below in bounds: a ':' or ',' found at i
    // cannot be the last byte, so line[i + 1] exists. In {"ms":12} the key ends at 4, pos becomes
    // 6, and the digits stop at 8, which is n - 1.
    if (n < 2 || line[0] != '{' || line[n - 1] != '}') return false;
    if (n == 2) return true;
    constexpr std::size_t kMostKeys = 24;
    std::array<std::string_view, kMostKeys> seen;
    std::size_t keys = 0;
    std::size_t i = 1;
    for (;;) {
        if (line[i] != '"') return false;
        const std::size_t key_end = next_special(line, i + 1);
        if (key_end >= n || line[key_end] != '"') return false;
        const std::string_view name = line.substr(i + 1, key_end - i - 1);
        // The list of seen names has a fixed size, so a line with a 25th key goes to the readers.
        if (keys == kMostKeys) return false;
        for (std::size_t k = 0; k < keys; ++k)
            if (seen[k] == name) return false;  // a key given twice: the readers decide
        seen[keys++] = name;
        i = key_end + 1;
        if (i >= n || line[i] != ':') return false;
        ++i;
        const JournalKey key = key_of(name);
        JournalMember m;
        m.pos = static_cast<std::uint32_t>(i);
        const char c = line[i];
        if (c == '"') {
            bool escaped = false;
            std::size_t j = i + 1;
            for (;;) {
                j = next_special(line, j);
                if (j >= n) return false;
                if (line[j] == '"') break;
                if (line[j] != '\\' || j + 1 >= n) return false;  // a control character
                switch (line[j + 1]) {
                    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                    default: return false;  // \u and anything wrong: the readers decide
                }
                escaped = true;
                j += 2;
            }
            if (escaped && key != JournalKey::count && characters_matter(key)) return false;
            m.type = Type::text;
            if (!escaped) m.text = line.substr(i + 1, j - i - 1);
            i = j + 1;
        } else if (c >= '0' && c <= '9') {
            std::size_t j = i;
            std::uint64_t v = 0;
            while (j < n && line[j] >= '0' && line[j] <= '9') v = v * 10 + static_cast<std::uint64_t>(line[j++] - '0');
            const std::size_t digits = j - i;
            // Nineteen digits reach 9999999999999999999 at most, which fits in 64 bits; with more,
            // v may have wrapped, so it is dropped and the readers decide. A lone 0 passes, 07
            // does not. For 1.5 the digits end at the point, which the comma check below refuses.
            if (digits > 19 || (c == '0' && digits > 1)) return false;
            m.type = Type::whole;
            m.whole = v;
            i = j;
        } else {
            std::string_view word;
            if (c == 'n') word = "null", m.type = Type::null;
            else if (c == 't') word = "true", m.type = Type::other;
            else if (c == 'f') word = "false", m.type = Type::other;
            else return false;
            if (line.substr(i, word.size()) != word) return false;
            i += word.size();
        }
        if (key != JournalKey::count) f[key] = m;
        if (i >= n) return false;
        // A closing brace before the last byte means that something follows the object, so the
        // line is refused.
        if (line[i] == '}') return i == n - 1;
        if (line[i] != ',') return false;
        ++i;
    }
}

// ---- the raw members of any line that holds one object ----

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    return i;
}

std::size_t value_end(std::string_view s, std::size_t i) {
    if (i >= s.size()) return s.size();
    if (s[i] == '"') return string_token_end(s, i);
    if (s[i] == '{' || s[i] == '[') {
        // One counter serves both kinds of bracket, and only the bracket that brings it back to 0
        // ends the value.
        int depth = 0;
        for (; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '"') {
                // Strings are jumped over whole, so a bracket inside a text does not count. The 1
                // is taken off because the loop adds it again.
                i = string_token_end(s, i) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
        }
        return s.size();
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\r' &&
           s[i] != '\n')
        ++i;
    return i;
}

// Calls `found(name, offset, length)` with each top-level member's key (escapes read) and raw value,
// in order, for a line that holds one JSON object.
template <class F>
void each_member(std::string_view line, F&& found) {
    std::size_t i = skip_blanks(line, 0);
    if (i >= line.size() || line[i] != '{') return;
    i = skip_blanks(line, i + 1);
    std::string decoded;
    while (i < line.size() && line[i] == '"') {
        const std::size_t key_end = string_token_end(line, i);
        std::string_view name = line.substr(i + 1, key_end - i - 2);
        if (name.find('\\') != std::string_view::npos) {
            // The decoded name lives in a buffer that the next escaped key overwrites, so `found`
            // must not keep it. A key that cannot be decoded becomes an empty name, which key_of
            // maps to count.
            json::Value v;
            std::string error;
            decoded = json::parse_value_text(line.substr(i, key_end - i), v, error) && v.is_string()
                          ? v.get<std::string>()
                          : std::string();
            name = decoded;
        }
        i = skip_blanks(line, key_end);
        if (i >= line.size() || line[i] != ':') break;
        i = skip_blanks(line, i + 1);
        const std::size_t end = value_end(line, i);
        found(name, i, end - i);
        i = skip_blanks(line, end);
        if (i < line.size() && line[i] == ',') i = skip_blanks(line, i + 1);
        else break;
    }
}

// The facts of a line read into a tree; the members' places come from the line's raw members.
void facts_of_tree(std::string_view line, JournalLineFacts& f) {
    const json::Value& obj = f.tree;
    for (std::size_t k = 0; k < kNames.size(); ++k) {
        auto it = obj.find(kNames[k]);
        if (it == obj.end()) continue;
        JournalMember& m = f.members[k];
        if (it->is_null()) {
            m.type = Type::null;
        } else if (it->is_string()) {
            m.type = Type::text;
            // The view points into f.tree, so the tree must not be changed or replaced while the
            // texts are in use.
            m.text = it->get_ref<const std::string&>();
        } else if (it->is_number_unsigned()) {
            m.type = Type::whole;
            m.whole = it->get<std::uint64_t>();
        } else {
            m.type = Type::other;
        }
    }
    each_member(line, [&](std::string_view name, std::size_t at, std::size_t) {
        const JournalKey key = key_of(name);
        // With a key given twice, the later place overwrites the earlier, in step with the value
        // the lenient reader keeps: for {"at":1,"at":2} pos goes from 6 to 13.
        if (key != JournalKey::count) f[key].pos = static_cast<std::uint32_t>(at);
    });
}

}  // namespace

std::size_t string_token_end(std::string_view s, std::size_t i) {
    for (++i;;) {
        i = next_special(s, i);
        if (i >= s.size()) return s.size();
        if (s[i] == '"') return i + 1;
        // An escape is passed as a pair, so that \" does not end the token. This may step beyond
        // the end, where next_special returns the size.
        i += s[i] == '\\' ? 2 : 1;
    }
}

std::size_t closed_string_end(std::string_view s, std::size_t i, bool* escaped) {
    for (++i;;) {
        i = next_special(s, i);
        if (i >= s.size()) return std::string_view::npos;
        if (s[i] == '"') return i + 1;
        if (s[i] != '\\' || i + 1 >= s.size()) return std::string_view::npos;
        // Set but never cleared, and set even when the token later proves unclosed, so the caller
        // starts it at false.
        if (escaped) *escaped = true;
        i += 2;
    }
}

std::string_view journal_key_name(JournalKey key) { return kNames[static_cast<std::size_t>(key)]; }

void read_journal_line_by_readers(std::string_view line, JournalLineFacts& f) {
    // Clears whatever the scanner filled in before it gave up, along with the tree of an earlier
    // line.
    f = JournalLineFacts{};
    if (line.empty()) return;
    std::string error;
    if (json::parse_value_text(line, f.tree, error) && f.tree.is_object()) {
        f.read = JournalLineFacts::Read::strict;
    } else {
        // A line the strict reader refuses (a key given twice) still counts for the history.
        f.tree = json::Value::parse(line.begin(), line.end(), nullptr, false);
        if (f.tree.is_discarded() || !f.tree.is_object()) {
            f.tree = json::Value();
            return;
        }
        f.read = JournalLineFacts::Read::lenient;
    }
    facts_of_tree(line, f);
}

void read_journal_line(std::string_view line, JournalLineFacts& f) {
    // The facts are reused from line to line, and only the types are cleared, to keep this cheap.
    // The pos, text and whole of an absent member may still be those of an earlier line.
    for (auto& m : f.members) m.type = Type::absent;
    if (scan_line(line, f)) {
        f.read = JournalLineFacts::Read::strict;
        return;
    }
    read_journal_line_by_readers(line, f);
}

std::string_view member_token(std::string_view line, std::string_view key) {
    std::string_view found;
    each_member(line, [&](std::string_view name, std::size_t at, std::size_t len) {
        // The result is a piece of `line` itself, with quotes and escapes as written, and lives
        // only as long as that line's bytes.
        if (name == key) found = line.substr(at, len);
    });
    return found;
}

std::vector<std::pair<std::size_t, std::size_t>> string_member_spans(std::string_view line, std::string_view key) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    each_member(line, [&](std::string_view name, std::size_t at, std::size_t len) {
        // A lone quote at the end of the line has length 1 and is passed over. Unlike
        // member_token, this keeps each occurrence of a repeated key, in line order.
        if (name == key && len >= 2 && line[at] == '"') spans.emplace_back(at, len);
    });
    return spans;
}

}  // namespace mivo::dictation
