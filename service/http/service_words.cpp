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
    enum class Tag { text, saw_lt, in_tag };

    void untagged(std::uint32_t cp, std::string_view bytes) {
        if (tag_ == Tag::in_tag) {
            if (cp == '>') {
                tag_ = Tag::text;
                emit(' ', " ");
            }
            return;
        }
        if (tag_ == Tag::saw_lt) {
            if (names_a_tag(cp)) {
                tag_ = Tag::in_tag;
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
