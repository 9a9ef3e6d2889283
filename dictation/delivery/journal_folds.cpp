#include "dictation/delivery/journal_folds.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unordered_set>

#include "core/json/text_reader.hpp"
#include "core/json/utf8.hpp"
#include "core/json/writer.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/time_format.hpp"
#include "core/runtime/resident_pages.hpp"
#include "core/runtime/unique_fd.hpp"
#include "dictation/delivery/history.hpp"
#include "dictation/engine/journal.hpp"

namespace mivo::dictation {
namespace {

using namespace std::string_view_literals;
using K = JournalKey;
using Type = JournalMember::Type;

// ---- time texts ----

// The text `format_utc_ms` gives for a moment of the years 1970 to 9999, made without allocating:
// the calendar date once per day, the time of day by hand.
class TimeTexts {
public:
    std::string_view operator()(std::uint64_t ms) {
        constexpr std::uint64_t kDay = 86'400'000;
        if (ms / kDay != day_) {
            day_ = ms / kDay;
            const std::string date = format_utc_ms(day_ * kDay);
            if (date.size() != sizeof text_) return cut_ = format_utc_ms(ms), day_ = UINT64_MAX, cut_;
            std::memcpy(text_, date.data(), sizeof text_);
        }
        const std::uint64_t rest = ms % kDay;
        put(11, 2, rest / 3'600'000);
        put(14, 2, rest / 60'000 % 60);
        put(17, 2, rest / 1'000 % 60);
        put(20, 3, rest % 1'000);
        return {text_, sizeof text_};
    }

private:
    void put(std::size_t at, std::size_t digits, std::uint64_t v) {
        for (std::size_t i = digits; i-- > 0; v /= 10) text_[at + i] = static_cast<char>('0' + v % 10);
    }
    std::uint64_t day_ = UINT64_MAX;
    char text_[24]{};
    std::string cut_;  // a year past 9999 (never a journal time of the canonical form)
};

// ---- the values of members, taken from the journal's bytes ----


bool names_member_here(std::string_view line, std::size_t pos, std::string_view key) {
    const std::size_t k = key.size();
    return pos >= k + 4 && pos < line.size() && line[pos - 1] == ':' && line[pos - 2] == '"' &&
           line.compare(pos - 2 - k, k, key) == 0 && line[pos - 3 - k] == '"' &&
           (line[pos - 4 - k] == ',' || line[pos - 4 - k] == '{');
}

// A string token as it stands in the journal, and whether it holds an escape.
struct Token {
    std::string_view raw;  // quotes included; empty for none
    bool escaped = false;
};

// A raw value that is one whole string token (closed, no control character), or none.
Token string_token(std::string_view raw) {
    bool escaped = false;
    if (raw.size() < 2 || raw.front() != '"' || closed_string_end(raw, 0, &escaped) != raw.size()) return {};
    return {raw, escaped};
}

// The text value of member `key` whose value begins at `at`: taken there when the member's name
// stands right before it, else found again in its line; none when it is not a whole text token.
Token text_at(LineSource& lines, JournalOffset at, std::string_view key) {
    if (at == kNowhere) return {};
    const auto [bytes, pos] = lines.near(at);
    if (names_member_here(bytes, pos, key) && bytes[pos] == '"') {
        bool escaped = false;
        const std::size_t end = closed_string_end(bytes, pos, &escaped);
        if (end != std::string_view::npos) return {bytes.substr(pos, end - pos), escaped};
    }
    const auto [line, line_pos] = lines.line_at(at);
    (void)line_pos;
    return string_token(member_token(line, key));
}

// Appends a string token as the one writer writes its text: as it stands when it holds no escape
// (its bytes are then exactly the writer's), else read and written again; null when it is none.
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
    if (json::parse_value_text(token.raw, v, error) && v.is_string()) json::append_string(out, v.get_ref<const std::string&>());
    else out.append("null"sv);
}

// The characters of a string token (a view of it when it holds no escape, else read into `scratch`).
std::string_view token_text(const Token& token, std::string& scratch) {
    if (!token.escaped) return token.raw.substr(1, token.raw.size() - 2);
    json::Value v;
    std::string error;
    scratch.clear();
    if (json::parse_value_text(token.raw, v, error) && v.is_string()) scratch = v.get<std::string>();
    return scratch;
}

// The text trimmed of Unicode white space; ends that are ASCII and no blank are settled at once.
std::string_view trimmed(std::string_view text) {
    auto settled = [](unsigned char c) { return c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D); };
    if (!text.empty() && settled(static_cast<unsigned char>(text.front())) &&
        settled(static_cast<unsigned char>(text.back())))
        return text;
    return trim_unicode_space(text);
}

// Appends a text as the one writer writes it; a text of plain ASCII without quote, reverse solidus
// or control character is written as it stands.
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

// A member holding an unsigned 64-bit integer, as the readers take one; none otherwise.
std::optional<std::uint64_t> unsigned_token(std::string_view token) {
    if (token.empty() || token.size() > 20) return std::nullopt;
    if (token.size() > 1 && token[0] == '0') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || p != token.data() + token.size()) return std::nullopt;
    return v;
}

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, p);
}

// ---- a file's lines through a window ----

// The window moves the way the answer goes (back for the listing, which is mostly in the reverse
// order of the file, on for sending) and widens while the lines asked for stay near each other; an
// answer whose lines jump about reads small windows, so that it never reads much more than it uses.
class FileLines final : public LineSource {
public:
    FileLines(int fd, JournalOffset size) : fd_(fd), size_(size) {}

    LineAt near(JournalOffset at) override {
        if (at >= size_ || !take_in(at)) return {};
        return {buf_, static_cast<std::size_t>(at - start_)};
    }

    LineAt line_at(JournalOffset at) override {
        if (at >= size_) return {};
        if (auto found = in_window(at); found.line.data()) return found;
        if (!take_in(at)) return {};
        if (auto found = in_window(at); found.line.data()) return found;
        // A line longer than the window: its start and end looked for, then the line read whole.
        JournalOffset line_start = at;
        while (line_start > 0) {
            const JournalOffset piece = std::min<JournalOffset>(line_start, kMost);
            if (!fill(line_start - piece, piece)) return {};
            const void* nl = memrchr(buf_.data(), '\n', buf_.size());
            if (nl) {
                line_start = start_ + static_cast<JournalOffset>(static_cast<const char*>(nl) - buf_.data()) + 1;
                break;
            }
            line_start -= piece;
        }
        JournalOffset line_end = at;
        while (line_end < size_) {
            if (!fill(line_end, kMost)) return {};
            const void* nl = std::memchr(buf_.data(), '\n', buf_.size());
            if (nl) {
                line_end = start_ + static_cast<JournalOffset>(static_cast<const char*>(nl) - buf_.data());
                break;
            }
            line_end = start_ + buf_.size();
        }
        if (!fill(line_start, line_end - line_start)) return {};
        std::string_view line = buf_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return {line, static_cast<std::size_t>(at - line_start)};
    }

private:
    static constexpr JournalOffset kLeast = 16u << 10, kMost = 256u << 10, kSlack = 4u << 10;

    // Moves the window over `at` unless it is there already.
    bool take_in(JournalOffset at) {
        if (at >= start_ && at < start_ + buf_.size()) return true;
        const bool near = !buf_.empty() && at + window_ >= start_ && at < start_ + buf_.size() + window_;
        window_ = near ? std::min(window_ * 2, kMost) : std::max(window_ / 2, kLeast);
        const bool back = buf_.empty() || at < start_;
        const JournalOffset from =
            back ? (at + kSlack > window_ ? at + kSlack - window_ : 0) : (at > kSlack ? at - kSlack : 0);
        return fill(from, window_) && at < start_ + buf_.size();
    }

    // The line in the window, or none (a null view) when it is not wholly there.
    LineAt in_window(JournalOffset at) const {
        if (at < start_ || at >= start_ + buf_.size()) return {};
        const char* b = buf_.data();
        const std::size_t p = static_cast<std::size_t>(at - start_);
        std::size_t ls = 0, le = buf_.size();
        if (const void* nl = memrchr(b, '\n', p)) ls = static_cast<std::size_t>(static_cast<const char*>(nl) - b) + 1;
        else if (start_ != 0) return {};
        if (const void* nl = std::memchr(b + p, '\n', buf_.size() - p)) le = static_cast<std::size_t>(static_cast<const char*>(nl) - b);
        else if (start_ + buf_.size() < size_) return {};
        std::string_view line(b + ls, le - ls);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (p - ls > line.size()) return {};
        return {line, p - ls};
    }

    bool fill(JournalOffset from, JournalOffset want) {
        want = std::min(want, size_ - from);
        buf_.resize(static_cast<std::size_t>(want));
        std::size_t got = 0;
        while (got < buf_.size()) {
            const ssize_t n = ::pread(fd_, buf_.data() + got, buf_.size() - got, static_cast<off_t>(from + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        buf_.resize(got);
        start_ = from;
        return got > 0;
    }

    int fd_;
    JournalOffset size_;
    std::string buf_;
    JournalOffset start_ = 0;
    JournalOffset window_ = 2 * kLeast;
};

// Valid UTF-8, eight ASCII bytes at a time.
bool valid_text(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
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

bool is_empty_time(std::uint8_t kind) { return kind <= 1; }  // none or empty

}  // namespace

// ---- lines of a text ----

LineSource::LineAt TextLines::line_at(JournalOffset at) {
    if (at >= text_.size()) return {};
    const std::size_t p = static_cast<std::size_t>(at);
    const std::size_t nl_before = p == 0 ? std::string_view::npos : text_.rfind('\n', p - 1);
    const std::size_t ls = nl_before == std::string_view::npos ? 0 : nl_before + 1;
    std::size_t le = text_.find('\n', p);
    if (le == std::string_view::npos) le = text_.size();
    std::string_view line = text_.substr(ls, le - ls);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (p - ls > line.size()) return {};
    return {line, p - ls};
}

LineSource::LineAt TextLines::near(JournalOffset at) {
    if (at >= text_.size()) return {};
    return {text_, static_cast<std::size_t>(at)};
}

std::string_view trim_unicode_space(std::string_view text) {
    const auto len = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < len) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(text.data(), next, len, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    std::int32_t end = len;
    while (end > start) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(text.data(), start, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// ---- the index ----

std::uint32_t JournalIndex::find_or_add(std::string_view id) {
    const auto hash = [](std::string_view s) { return std::hash<std::string_view>{}(s); };
    if (slots_.empty() || (records_.size() + 1) * 2 > slots_.size()) {
        const std::size_t size = std::max<std::size_t>(64, slots_.size() * 2);
        std::vector<std::uint32_t> grown;
        grown.reserve(size);
        prefer_large_pages(grown.data(), size * sizeof(std::uint32_t));
        grown.assign(size, 0);
        for (std::uint32_t r = 0; r < records_.size(); ++r) {
            std::size_t at = hash(id_of(records_[r])) & (grown.size() - 1);
            while (grown[at] != 0) at = (at + 1) & (grown.size() - 1);
            grown[at] = r + 1;
        }
        slots_.swap(grown);
    }
    std::size_t at = hash(id) & (slots_.size() - 1);
    while (slots_[at] != 0) {
        if (id_of(records_[slots_[at] - 1]) == id) return slots_[at] - 1;
        at = (at + 1) & (slots_.size() - 1);
    }
    Record r;
    r.id_off = static_cast<std::uint32_t>(texts_.size());
    r.id_len = static_cast<std::uint32_t>(id.size());
    r.id_ok = is_dictation_history_id(id);
    texts_.append(id);
    if (records_.size() == records_.capacity()) reserve_large(records_, std::max<std::size_t>(1024, records_.size() * 2));
    records_.push_back(r);
    slots_[at] = static_cast<std::uint32_t>(records_.size());
    return static_cast<std::uint32_t>(records_.size() - 1);
}

// The milliseconds of a time text that is exactly what `format_utc_ms` gives for them (a valid
// date and time of the years 1970 to 9999, every field of its full width), or none. The date of the
// last one is kept: the lines of a journal mostly share their day with the line before.
std::optional<std::uint64_t> JournalIndex::canonical_time(std::string_view at) {
    static constexpr std::string_view form = "0000-00-00T00:00:00.000Z";
    if (at.size() != form.size()) return std::nullopt;
    for (std::size_t i = 0; i < form.size(); ++i)
        if (form[i] == '0' ? static_cast<unsigned>(at[i] - '0') > 9 : at[i] != form[i]) return std::nullopt;
    auto field = [&](std::size_t pos, std::size_t len) {
        std::uint64_t v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + static_cast<unsigned>(at[i] - '0');
        return v;
    };
    const std::uint64_t hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::uint64_t in_day = ((hour * 60 + minute) * 60 + second) * 1000 + field(20, 3);
    if (at.compare(0, sizeof date_, date_, sizeof date_) != 0) {
        const std::uint64_t year = field(0, 4), month = field(5, 2), day = field(8, 2);
        static constexpr std::uint64_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days[month - 1] + (month == 2 && leap))
            return std::nullopt;
        const auto ms = read_journal_time(at);
        if (!ms) return std::nullopt;
        std::memcpy(date_, at.data(), sizeof date_);
        date_ms_ = *ms - in_day;
    }
    return date_ms_ + in_day;
}

std::uint64_t JournalIndex::time_key(std::string_view at, AtKind& kind) {
    if (at.empty()) {
        kind = AtKind::empty;
        return 0;
    }
    if (auto ms = canonical_time(at)) {
        kind = AtKind::canonical;
        return *ms;
    }
    kind = AtKind::text;
    const std::uint64_t key = static_cast<std::uint64_t>(texts_.size()) << 32 | at.size();
    texts_.append(at);
    return key;
}

std::string_view JournalIndex::time_text(AtKind kind, std::uint64_t v, char (&buf)[24]) const {
    switch (kind) {
        case AtKind::canonical: {
            const std::string text = format_utc_ms(v);
            std::memcpy(buf, text.data(), std::min(text.size(), sizeof buf));
            return {buf, std::min(text.size(), sizeof buf)};
        }
        case AtKind::text: return std::string_view(texts_).substr(v >> 32, v & 0xFFFFFFFFu);
        default: return {};
    }
}

bool JournalIndex::time_less(AtKind ka, std::uint64_t a, AtKind kb, std::uint64_t b) const {
    if (ka == AtKind::canonical && kb == AtKind::canonical) return a < b;
    char ba[24], bb[24];
    return time_text(ka, a, ba) < time_text(kb, b, bb);
}

bool JournalIndex::listed_before(const Record& a, const Record& b) const {
    const bool a_empty = is_empty_time(static_cast<std::uint8_t>(a.at_kind));
    const bool b_empty = is_empty_time(static_cast<std::uint8_t>(b.at_kind));
    if (a_empty != b_empty) return b_empty;
    if (!a_empty) {
        if (time_less(b.at_kind, b.at, a.at_kind, a.at)) return true;
        if (time_less(a.at_kind, a.at, b.at_kind, b.at)) return false;
    }
    return id_of(a) > id_of(b);
}

void JournalIndex::add_line(std::string_view line, JournalOffset start) {
    JournalLineFacts facts;
    read_journal_line(line, facts);
    add_line(facts, start);
    folded_to(start + line.size());
}

void JournalIndex::add_line(const JournalLineFacts& f, JournalOffset start) {
    if (f.read == JournalLineFacts::Read::none || !f[K::id].is_text()) return;
    const std::uint32_t r = find_or_add(f[K::id].text);
    apply_sending(f, start, r);
    apply_listing(f, start, r);
}

void JournalIndex::apply_listing(const JournalLineFacts& f, JournalOffset start, std::uint32_t r) {
    Record& rec = records_[r];
    if (f[K::kind].is_text() && f[K::kind].text == "deleted") {
        if (!rec.l_deleted) {
            rec.l_deleted = true;
            deleted_.push_back(r);
            order_dirty_ = true;
        }
        return;
    }
    if (f[K::said].type == Type::absent && f[K::heard].type == Type::absent && f[K::audio].type == Type::absent) return;
    auto ref = [&](K k) { return start + f[k].pos; };
    if (!rec.listed) {
        rec.listed = true;
        pending_.push_back(r);
        order_dirty_ = true;
    }
    if (is_empty_time(static_cast<std::uint8_t>(rec.at_kind)) && f[K::at].is_text() && !f[K::at].text.empty()) {
        AtKind kind;
        rec.at = time_key(f[K::at].text, kind);
        rec.at_kind = kind;
        if (rec.in_order) rec.reorder = true;
        order_dirty_ = true;
    }
    if (f[K::text].is_text()) {
        rec.text = ref(K::text);
        if (f[K::said].is_text()) {
            rec.other = ref(K::said);
            rec.other_said = true;
        }
        if (f[K::app].is_text()) rec.app = ref(K::app);
    } else if (f[K::heard].is_text() && !rec.other_said) {
        rec.other = ref(K::heard);
    }
    if (f[K::language].is_text()) rec.language = ref(K::language);
    if (f[K::audio].is_text()) {
        rec.has_ms = f[K::ms].type == Type::whole;
        rec.ms = rec.has_ms ? f[K::ms].whole : 0;
        const std::string_view id = id_of(rec);
        const std::string_view audio = f[K::audio].text;
        const std::string_view folder = data_names::kDictations;
        rec.audio_named = rec.id_ok && audio.size() == folder.size() + 1 + id.size() + 4 && audio.starts_with(folder) &&
                          audio[folder.size()] == '/' && audio.substr(folder.size() + 1, id.size()) == id &&
                          audio.ends_with(".ogg");
        rec.audio_checked = false;
    }
}

void JournalIndex::apply_sending(const JournalLineFacts& f, JournalOffset start, std::uint32_t r) {
    if (f.read != JournalLineFacts::Read::strict) return;
    // A known key must hold its kind of value or null.
    for (K k : {K::at, K::kind, K::user, K::heard, K::said, K::text, K::language, K::audio, K::outcome, K::cleanup,
                K::tripped})
        if (f[k].type != Type::absent && f[k].type != Type::null && f[k].type != Type::text) return;
    for (K k : {K::ms, K::wait_ms})
        if (f[k].type != Type::absent && f[k].type != Type::null && f[k].type != Type::whole) return;
    if (f[K::id].text.empty()) return;
    Record& t = records_[r];
    auto ref = [&](K k) { return start + f[k].pos; };
    if (!t.tally) {
        t.tally = true;
        tallies_.push_back(r);
    }
    auto set_said_at = [&](bool only_if_none) {
        if (only_if_none && t.said_at_kind != AtKind::none) return;
        AtKind kind = AtKind::empty;
        t.said_at = f[K::at].is_text() ? time_key(f[K::at].text, kind) : 0;
        t.said_at_kind = kind;
    };
    if (!f[K::kind].is_text()) {
        if (f[K::heard].is_text()) {
            if (t.s_heard == kNowhere) {
                t.s_heard = ref(K::heard);
                t.s_heard_said = false;
            }
            set_said_at(true);
        }
        if (f[K::said].is_text()) {
            t.s_heard = ref(K::said);
            t.s_heard_said = true;
            t.s_pasted = f[K::text].is_text() ? ref(K::text) : kNowhere;
            if (f[K::at].is_text()) set_said_at(false);
        }
        if (f[K::audio].is_text()) {
            t.s_audio = ref(K::audio);
            t.has_s_ms = f[K::ms].type == Type::whole;
            t.s_ms = t.has_s_ms ? f[K::ms].whole : 0;
            if (t.s_user == kNowhere && f[K::user].is_text()) t.s_user = ref(K::user);
            set_said_at(true);
        }
        if (f[K::language].is_text()) t.s_language = ref(K::language);
        return;
    }
    const std::string_view kind = f[K::kind].text;
    if (kind == "owner") {
        t.s_user = f[K::user].is_text() ? ref(K::user) : kNowhere;
    } else if (kind == "measured") {
        t.s_measured = start;
    } else if (kind == "uploaded" || kind == "gone" || kind == "refused") {
        t.done = true;
    } else if (kind == "deleted") {
        t.deleted = true;
        t.unsent = false;
    } else if (kind == "unsent") {
        t.unsent = true;
    }
}

void JournalIndex::expect_bytes(std::uint64_t bytes) {
    // The least a dictation the listing counts takes in the writers' form is one line with its id
    // and time, near 80 bytes; a journal of other lines only leaves room unused (not resident).
    const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(bytes / 80, UINT32_MAX / 2));
    if (!records_.empty() || most < 4096) return;
    reserve_large(records_, most);
    texts_.reserve(most * 24);
    prefer_large_pages(texts_.data(), texts_.capacity());
}

std::size_t JournalIndex::held_bytes() const {
    return texts_.capacity() + records_.capacity() * sizeof(Record) +
           (slots_.capacity() + tallies_.capacity() + deleted_.capacity() + order_.capacity() + pending_.capacity()) *
               sizeof(std::uint32_t);
}

// ---- listing ----

// The order is kept between calls: the dictations listed since, and those whose time was found
// since, are sorted among themselves and merged in.
void JournalIndex::sort_listing() {
    if (!order_dirty_) return;
    std::vector<std::uint32_t> fresh;
    std::size_t kept = 0;
    for (std::uint32_t r : order_) {
        Record& rec = records_[r];
        if (rec.l_deleted || rec.reorder) {
            rec.in_order = false;
            if (!rec.l_deleted) fresh.push_back(r);
            rec.reorder = false;
            continue;
        }
        order_[kept++] = r;
    }
    order_.resize(kept);
    for (std::uint32_t r : pending_) {
        Record& rec = records_[r];
        rec.reorder = false;
        if (!rec.l_deleted && !rec.in_order) fresh.push_back(r);
    }
    pending_.clear();
    pending_.shrink_to_fit();
    // Sorted by a small key first (the time's milliseconds), the records looked at only on a tie.
    struct Key {
        std::uint64_t ms;
        std::uint32_t r;
        std::uint32_t kind;
    };
    std::vector<Key> keys;
    reserve_large(keys, fresh.size());
    for (std::uint32_t r : fresh) keys.push_back({records_[r].at, r, static_cast<std::uint32_t>(records_[r].at_kind)});
    std::vector<std::uint32_t>().swap(fresh);
    std::sort(keys.begin(), keys.end(), [this](const Key& a, const Key& b) {
        constexpr auto canonical = static_cast<std::uint32_t>(AtKind::canonical);
        if (a.kind == canonical && b.kind == canonical && a.ms != b.ms) return a.ms > b.ms;
        return listed_before(records_[a.r], records_[b.r]);
    });
    const std::size_t mid = order_.size();
    reserve_large(order_, mid + keys.size());
    for (const Key& k : keys) {
        order_.push_back(k.r);
        records_[k.r].in_order = true;
    }
    std::vector<Key>().swap(keys);
    std::inplace_merge(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(mid), order_.end(),
                       [this](std::uint32_t a, std::uint32_t b) { return listed_before(records_[a], records_[b]); });
    order_dirty_ = false;
}

void JournalIndex::clear_forgotten_audio(const std::filesystem::path& data) {
    for (std::uint32_t r : deleted_) {
        Record& rec = records_[r];
        if (rec.gone_checked || !rec.id_ok) continue;
        const auto path = data / records::kept_audio_path(id_of(rec));
        if (::unlink(path.c_str()) != 0 && errno == ENOENT) rec.gone_checked = true;
    }
}

// Whether each named kept audio file is there: the folder is listed again only when it changed
// since (its change time two seconds or more in the past, so that a change within the same tick of
// the file system's clock is not missed); otherwise only the files named since are looked at.
void JournalIndex::check_audio_files(const std::filesystem::path& data) {
    const auto folder = dictations_dir(data);
    struct stat st {};
    DirStamp now{};
    if (::stat(folder.c_str(), &st) == 0) {
        now = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_mtim.tv_sec,
               st.st_mtim.tv_nsec, true};
    }
    timespec clock_now{};
    ::clock_gettime(CLOCK_REALTIME, &clock_now);
    const bool settled = now.valid && clock_now.tv_sec - now.sec >= 2;
    const bool same = settled && dir_.valid && dir_.dev == now.dev && dir_.ino == now.ino && dir_.sec == now.sec &&
                      dir_.nsec == now.nsec;
    std::string name;
    auto file_name = [&](const Record& rec) -> const std::string& {
        name.assign(id_of(rec));
        name.append(".ogg");
        return name;
    };
    if (same) {
        for (auto& rec : records_) {
            if (!rec.audio_named || rec.audio_checked) continue;
            struct stat f {};
            const auto path = folder / file_name(rec);
            rec.audio_file = ::stat(path.c_str(), &f) == 0 && S_ISREG(f.st_mode);
            rec.audio_checked = true;
        }
        return;
    }
    std::unordered_set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        const int dfd = ::dirfd(dir);
        while (dirent* e = ::readdir(dir)) {
            bool regular = e->d_type == DT_REG;
            if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                struct stat f {};
                regular = ::fstatat(dfd, e->d_name, &f, 0) == 0 && S_ISREG(f.st_mode);
            }
            if (regular) names.emplace(e->d_name);
        }
        ::closedir(dir);
    }
    for (auto& rec : records_) {
        if (!rec.audio_named) continue;
        rec.audio_file = !names.empty() && names.contains(file_name(rec));
        rec.audio_checked = true;
    }
    dir_ = settled ? now : DirStamp{};
}

void JournalIndex::write_listing(const std::filesystem::path& data, LineSource& lines, std::string& out,
                                 std::optional<std::size_t> newest) {
    clear_forgotten_audio(data);
    sort_listing();
    check_audio_files(data);
    TimeTexts times;
    std::string scratch_text, scratch_other;
    if (newest) {
        out.append("{\"total\":"sv);
        append_u64(out, order_.size());
        out.append(",\"newest\":"sv);
    }
    out.push_back('[');
    bool first = true;
    std::size_t written = 0;
    for (std::uint32_t r : order_) {
        if (newest && written++ >= *newest) break;
        const Record& rec = records_[r];
        if (!first) out.push_back(',');
        first = false;
        out.append("{\"id\":"sv);
        append_text(out, id_of(rec));
        out.append(",\"at\":"sv);
        if (rec.at_kind == AtKind::canonical) {
            out.push_back('"');
            out.append(times(rec.at));
            out.push_back('"');
        } else {
            char buf[24];
            json::append_string(out, time_text(rec.at_kind, rec.at, buf));
        }
        // The other wording: the last said text, else the last heard text.
        const Token other = text_at(lines, rec.other, rec.other_said ? "said"sv : "heard"sv);
        out.append(",\"text\":"sv);
        if (rec.text != kNowhere) {
            const Token text = text_at(lines, rec.text, "text"sv);
            append_token(out, text);
            out.append(",\"heard\":"sv);
            bool shown = false;
            if (!other.raw.empty() && !text.raw.empty()) {
                const auto c = trimmed(token_text(other, scratch_other));
                shown = !c.empty() && c != trimmed(token_text(text, scratch_text));
            }
            if (shown) append_token(out, other);
            else out.append("null"sv);
        } else {
            append_token(out, other);
            out.append(",\"heard\":null"sv);
        }
        out.append(",\"language\":"sv);
        append_token(out, text_at(lines, rec.language, "language"sv));
        out.append(",\"app\":"sv);
        append_token(out, text_at(lines, rec.app, "app"sv));
        out.append(",\"ms\":"sv);
        if (rec.has_ms) append_u64(out, rec.ms);
        else out.append("null"sv);
        out.append(rec.audio_named && rec.audio_file ? ",\"audio\":true}"sv : ",\"audio\":false}"sv);
    }
    out.push_back(']');
    if (newest) out.push_back('}');
}

bool JournalIndex::listed_with_audio(const std::filesystem::path& data, std::string_view id) {
    clear_forgotten_audio(data);
    if (slots_.empty()) return false;
    std::size_t at = std::hash<std::string_view>{}(id) & (slots_.size() - 1);
    while (slots_[at] != 0) {
        Record& rec = records_[slots_[at] - 1];
        if (id_of(rec) == id) {
            if (!rec.listed || rec.l_deleted || !rec.audio_named) return false;
            struct stat f {};
            const auto path = dictations_dir(data) / (std::string(id) + ".ogg");
            return ::stat(path.c_str(), &f) == 0 && S_ISREG(f.st_mode);
        }
        at = (at + 1) & (slots_.size() - 1);
    }
    return false;
}

// ---- sending ----

void JournalIndex::write_unsent(std::uint64_t now_ms, LineSource& lines, std::string& out) const {
    const std::uint64_t cutoff_ms = now_ms > kSendDelayMs ? now_ms - kSendDelayMs : 0;
    TimeTexts times;
    std::optional<std::uint64_t> next_due;
    std::string deletes;
    out.append("{\"unsent\":[");
    bool first = true;
    for (std::uint32_t r : tallies_) {
        const Record& t = records_[r];
        if (t.deleted) {
            if (t.unsent) continue;
            if (!deletes.empty()) deletes.push_back(',');
            deletes.append("{\"id\":");
            json::append_string(deletes, id_of(t));
            deletes.append(",\"user\":");
            append_token(deletes, text_at(lines, t.s_user, "user"));
            deletes.push_back('}');
            continue;
        }
        if (t.s_user == kNowhere || t.done || is_empty_time(static_cast<std::uint8_t>(t.said_at_kind))) continue;
        char buf[24];
        const std::string_view said_at = t.said_at_kind == AtKind::canonical ? times(t.said_at) : time_text(t.said_at_kind, t.said_at, buf);
        if (t.s_measured == kNowhere && time_less(AtKind::canonical, cutoff_ms, t.said_at_kind, t.said_at)) {
            const std::optional<std::uint64_t> when =
                t.said_at_kind == AtKind::canonical ? std::optional(t.said_at) : read_journal_time(said_at);
            if (when) {
                const std::uint64_t due = *when + kSendDelayMs;
                if (!next_due || *next_due > due) next_due = due;
            }
            continue;
        }
        if (!first) out.push_back(',');
        first = false;
        out.append("{\"id\":");
        json::append_string(out, id_of(t));
        out.append(",\"user\":");
        append_token(out, text_at(lines, t.s_user, "user"));
        out.append(",\"saidAt\":");
        json::append_string(out, said_at);
        out.append(",\"heard\":");
        append_token(out, text_at(lines, t.s_heard, t.s_heard_said ? "said" : "heard"));
        out.append(",\"pasted\":");
        append_token(out, text_at(lines, t.s_pasted, "text"));
        out.append(",\"language\":");
        append_token(out, text_at(lines, t.s_language, "language"));
        out.append(",\"ms\":");
        if (t.has_s_ms) append_u64(out, t.s_ms);
        else out.append("null");
        out.append(",\"audio\":");
        append_token(out, text_at(lines, t.s_audio, "audio"));
        if (t.s_measured != kNowhere) {
            const std::string_view line = lines.line_at(t.s_measured).line;
            out.append(",\"waitMs\":");
            if (auto v = unsigned_token(member_token(line, "waitMs"))) append_u64(out, *v);
            else out.append("null");
            for (const char* key : {"cleanup", "tripped", "outcome"}) {
                out.append(",\"");
                out.append(key);
                out.append("\":");
                append_token(out, string_token(member_token(line, key)));
            }
        } else {
            out.append(",\"waitMs\":null,\"cleanup\":null,\"tripped\":null,\"outcome\":null");
        }
        out.push_back('}');
    }
    out.append("],\"deletes\":[");
    out.append(deletes);
    out.append("],\"nextDueMs\":");
    if (next_due) append_u64(out, *next_due);
    else out.append("null");
    out.push_back('}');
}

// ---- one text of lines ----

void fold_journal_text(std::string_view text, JournalIndex& index) {
    JournalLineFacts facts;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        index.add_line(line, pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
}

// ---- the kept index ----
namespace {

constexpr std::size_t kTailCheck = 256;

struct KeptIndex {
    std::filesystem::path data;
    std::uint64_t generation = 0;
    std::uint64_t rewrites = 0;  // journal_rewrites() when the index was begun
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t consumed = 0;  // bytes folded, always up to a line end
    std::string tail;            // the last bytes folded, to notice a file rewritten in place
    JournalIndex index;
};

struct InPlace {
    std::filesystem::path data;
    std::uint64_t offset;
    std::string bytes;
};

struct IndexCache {
    std::mutex m;
    std::uint64_t generation = 1;
    std::unique_ptr<KeptIndex> kept;
    // Changes made in place while a reading held the index; the next reading takes them in.
    std::mutex changes_m;
    std::vector<InPlace> changes;
};

// Only the bytes kept to recognise the file need the change; the lines' places are the same, and
// the values that moved within their line are found again there when an answer is written.
void patch_tail(KeptIndex& kept, const InPlace& change) {
    if (kept.data != change.data) return;
    const std::uint64_t tail_start = kept.consumed - kept.tail.size();
    for (std::size_t i = 0; i < change.bytes.size(); ++i) {
        const std::uint64_t at = change.offset + i;
        if (at >= tail_start && at < kept.consumed) kept.tail[at - tail_start] = change.bytes[i];
    }
}

IndexCache& index_cache() {
    static IndexCache c;
    return c;
}

// Reads up to `size` bytes at `offset` into `out` from `into` on; false with errno set on failure.
bool read_at(int fd, std::uint64_t offset, std::string& out, std::size_t into, std::size_t size) {
    out.resize(into + size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, out.data() + into + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(into + got);
    return true;
}

std::string read_error(int code) { return "history read: " + os_error_text(code); }
constexpr std::string_view kNotUtf8 = "history read: the journal is not valid UTF-8 text";
// New bytes are read and folded this much at a time.
constexpr std::size_t kFoldChunk = 1u << 20;

std::unique_ptr<KeptIndex> fresh(const std::filesystem::path& data, std::uint64_t generation) {
    auto k = std::make_unique<KeptIndex>();
    k->data = data;
    k->generation = generation;
    k->rewrites = journal_rewrites();
    return k;
}

}  // namespace

void journal_replaced() {
    auto& c = index_cache();
    std::lock_guard g(c.m);
    ++c.generation;
}

void journal_changed_in_place(const std::filesystem::path& data, std::uint64_t offset, std::string_view bytes) {
    auto& c = index_cache();
    // Never waits for a reading under way (a delivery calls this): the change is left for the next.
    std::lock_guard g(c.changes_m);
    c.changes.push_back({data, offset, std::string(bytes)});
}

Status with_current_index(const std::filesystem::path& data, bool lock_journal,
                          const std::function<void(JournalIndex&, LineSource&)>& use) {
    auto& cache = index_cache();
    // The journal's lock first, as a rewrite takes it before telling the cache (journal_replaced):
    // the other order could deadlock a rewrite against a reading.
    std::unique_lock<std::mutex> journal_lock;
    if (lock_journal) journal_lock = std::unique_lock(dictation_journal_lock());
    std::lock_guard g(cache.m);

    auto& kept = cache.kept;
    if (!kept || kept->data != data) kept = fresh(data, cache.generation);
    {
        std::lock_guard c(cache.changes_m);
        for (const auto& change : cache.changes) patch_tail(*kept, change);
        cache.changes.clear();
    }
    int raw;
    do {
        raw = ::open(dictation_journal_path(data).c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        if (errno != ENOENT) return fail(read_error(errno));
        kept = fresh(data, cache.generation);
        TextLines none("");
        use(kept->index, none);
        return {};
    }
    UniqueFd file(raw);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(read_error(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);

    bool same = kept->generation == cache.generation && kept->rewrites == journal_rewrites() &&
                kept->dev == st.st_dev && kept->ino == st.st_ino && size >= kept->consumed;
    if (same && !kept->tail.empty()) {
        std::string now_there;
        if (!read_at(file.get(), kept->consumed - kept->tail.size(), now_there, 0, kept->tail.size()))
            return fail(read_error(errno));
        same = now_there == kept->tail;
    }
    if (!same) {
        kept = fresh(data, cache.generation);
        kept->dev = st.st_dev;
        kept->ino = st.st_ino;
        kept->index.expect_bytes(size);
    }
    // The new bytes, a piece at a time into one buffer; the index takes whole lines only, and a
    // line cut by the piece's end is carried to the front for the next piece.
    std::string piece;
    if (size - kept->consumed > kFoldChunk) {
        // Twice the room a piece needs, so that most of it lies in whole large pages.
        piece.reserve(4 * kFoldChunk);
        prefer_large_pages(piece.data(), piece.capacity());
    }
    JournalLineFacts facts;
    std::uint64_t piece_start = kept->consumed;
    for (std::uint64_t at = kept->consumed; at < size;) {
        const std::size_t carried = piece.size();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFoldChunk, size - at));
        if (!read_at(file.get(), at, piece, carried, want)) return fail(read_error(errno));
        if (piece.size() == carried) break;
        at += piece.size() - carried;
        const std::size_t last_nl = piece.rfind('\n');
        if (last_nl == std::string::npos) continue;
        const std::size_t whole = last_nl + 1;
        const std::string_view lines = std::string_view(piece).substr(0, whole);
        if (!valid_text(lines)) return fail(std::string(kNotUtf8));
        for (std::size_t pos = 0; pos < whole;) {
            const std::size_t nl = lines.find('\n', pos);
            std::string_view line = lines.substr(pos, nl - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            read_journal_line(line, facts);
            kept->index.add_line(facts, piece_start + pos);
            pos = nl + 1;
        }
        kept->consumed = piece_start + whole;
        if (whole >= kTailCheck) {
            kept->tail.assign(lines.substr(whole - kTailCheck));
        } else {
            kept->tail.append(lines);
            if (kept->tail.size() > kTailCheck) kept->tail.erase(0, kept->tail.size() - kTailCheck);
        }
        piece.erase(0, whole);
        piece_start += whole;
    }
    kept->index.folded_to(kept->consumed);
    if (journal_lock.owns_lock()) journal_lock.unlock();
    if (!valid_text(piece)) return fail(std::string(kNotUtf8));
    std::string_view partial = piece;
    if (!partial.empty() && partial.back() == '\r') partial.remove_suffix(1);
    if (!partial.empty()) read_journal_line(partial, facts);
    // A last line without its line end (written by hand, or being written): it counts for this call
    // only, so that once it is ended it is folded as a whole line.
    std::optional<JournalIndex> with_partial;
    if (!partial.empty() && facts.read != JournalLineFacts::Read::none) {
        with_partial.emplace(kept->index);
        with_partial->add_line(facts, kept->consumed);
    }
    // The pieces' room goes back before the answer takes its own.
    std::string().swap(piece);
    FileLines lines(file.get(), size);
    use(with_partial ? *with_partial : kept->index, lines);
    return {};
}

}  // namespace mivo::dictation
