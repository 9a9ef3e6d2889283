#include "service/http/service_words.hpp"

#include <cstdint>

#include "service/http/utf8_text.hpp"

namespace mivo::http {
namespace {

// The text is read in pieces of this many bytes, and no further than the words that fill the
// result: a 10 MiB answer costs a few pieces.
constexpr std::size_t kPiece = 4096;

// The invisible characters that change how the text around them reads: line and paragraph
// separators, zero-width and joining controls, bidirectional marks, embeddings and isolates.
bool is_format_control(std::uint32_t cp) {
    return cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_format_control(cp); }

bool names_a_tag(std::uint32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '/' || cp == '!' || cp == '?';
}

// Length of the sequence at `i` of well-formed UTF-8, and its code point.
std::size_t code_point_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return n;
}

// Three stages, one character at a time: escape sequences and control characters become blanks,
// then tags become blanks, then blank runs fold into one.
class Words {
public:
    explicit Words(std::size_t max_bytes) : max_(max_bytes) {}

    // False once the result holds more than it may keep: nothing later can change it.
    bool full() const { return out_.size() > max_; }

    void take(std::uint32_t cp, std::string_view bytes) {
        switch (escape_) {
            case Escape::none:
                break;
            case Escape::after_esc:
                if (cp == '[') escape_ = Escape::csi;
                else if (cp == ']' || cp == 'P' || cp == '_' || cp == '^' || cp == 'X') escape_ = Escape::string;
                else escape_ = Escape::none;  // ESC and one character
                return;
            case Escape::csi:
                if (cp >= 0x20 && cp <= 0x3F) return;
                if (cp >= 0x40 && cp <= 0x7E) {
                    escape_ = Escape::none;
                    return;
                }
                escape_ = Escape::none;  // cut short: the character counts on its own
                break;
            case Escape::string:
                if (cp == 0x07) escape_ = Escape::none;
                else if (cp == 0x1B) escape_ = Escape::string_esc;
                return;
            case Escape::string_esc:
                escape_ = cp == '\\' ? Escape::none : Escape::string;
                return;
        }
        if (cp == 0x1B) {
            escape_ = Escape::after_esc;
            untagged(' ', " ");
            return;
        }
        if (is_control(cp)) return untagged(' ', " ");
        untagged(cp, bytes);
    }

    std::string finish() {
        if (tag_ == Tag::saw_lt) emit('<', "<");
        return cut_with_ellipsis(out_, max_);
    }

private:
    enum class Escape { none, after_esc, csi, string, string_esc };
    enum class Tag { text, saw_lt, in_tag, raw };
    // Longer tag names are no names this class looks for.
    static constexpr std::size_t kLongestName = 8;

    static bool is_letter(std::uint32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'); }
    static bool is_name_char(std::uint32_t cp) { return is_letter(cp) || (cp >= '0' && cp <= '9'); }
    static std::uint32_t lower(std::uint32_t cp) { return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp; }

    void untagged(std::uint32_t cp, std::string_view bytes) {
        if (tag_ == Tag::raw) return in_raw_text(cp);
        if (tag_ == Tag::in_tag) {
            if (cp == '>') {
                tag_ = Tag::text;
                emit(' ', " ");
                // What a script or a style holds is code, no words: left out up to its end tag.
                if (name_ == "script" || name_ == "style") {
                    tag_ = Tag::raw;
                    raw_end_ = "</" + name_;
                    matched_ = 0;
                }
                return;
            }
            if (naming_ && is_name_char(cp) && name_.size() < kLongestName) {
                name_ += static_cast<char>(lower(cp));
            } else {
                naming_ = false;
            }
            return;
        }
        if (tag_ == Tag::saw_lt) {
            if (names_a_tag(cp)) {
                tag_ = Tag::in_tag;
                name_.clear();
                naming_ = is_letter(cp);
                if (naming_) name_ += static_cast<char>(lower(cp));
                return;
            }
            tag_ = Tag::text;
            emit('<', "<");
        }
        if (cp == '<') {
            tag_ = Tag::saw_lt;
            return;
        }
        emit(cp, bytes);
    }

    // Inside a script or a style: everything is dropped until "</script" (or "</style"), in any
    // case, followed by a blank, "/" or ">"; that end tag then reads as any tag does.
    void in_raw_text(std::uint32_t cp) {
        if (matched_ == raw_end_.size()) {
            if (cp == ' ' || cp == '/' || cp == '>') {
                tag_ = Tag::in_tag;
                name_.clear();
                naming_ = false;
                if (cp == '>') untagged(cp, ">");
                return;
            }
            matched_ = 0;
        }
        if (lower(cp) == static_cast<unsigned char>(raw_end_[matched_])) {
            ++matched_;
        } else {
            matched_ = cp == '<' ? 1 : 0;
        }
    }

    void emit(std::uint32_t cp, std::string_view bytes) {
        if (cp == ' ') {
            blank_ = true;
            return;
        }
        if (blank_ && !out_.empty()) out_ += ' ';
        blank_ = false;
        out_.append(bytes);
    }

    std::size_t max_;
    std::string out_;
    Escape escape_ = Escape::none;
    Tag tag_ = Tag::text;
    std::string name_;      // the name of the tag being read, lower-case, while `naming_`
    bool naming_ = false;
    std::string raw_end_;   // inside a script or a style: the end tag that closes it ("</script")
    std::size_t matched_ = 0;  // how much of `raw_end_` the last characters were
    bool blank_ = false;
};

}  // namespace

std::string service_words(std::string_view text, std::size_t max_bytes) {
    Words words(max_bytes);
    while (!text.empty() && !words.full()) {
        std::string_view piece = utf8_prefix(text, kPiece);
        if (piece.empty()) piece = text.substr(0, kPiece);  // ill-formed bytes only
        text.remove_prefix(piece.size());
        const std::string good = utf8_lossy(piece);
        for (std::size_t i = 0; i < good.size() && !words.full();) {
            std::uint32_t cp = 0;
            const std::size_t n = code_point_at(good, i, cp);
            words.take(cp, std::string_view(good).substr(i, n));
            i += n;
        }
    }
    return words.finish();
}

}  // namespace mivo::http
