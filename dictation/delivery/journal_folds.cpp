#include "dictation/delivery/journal_folds.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unordered_set>

#include "core/json/text_reader.hpp"
#include "core/json/utf8.hpp"
#include "core/json/writer.hpp"
#include "core/records/dictation_journal.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/time_format.hpp"
#include "core/runtime/unique_fd.hpp"
#include "dictation/delivery/history.hpp"
#include "dictation/engine/journal.hpp"

namespace mivo::dictation {
namespace {

const std::string* string_member(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// In a sending line, a known key must hold its kind of value or null.
bool sending_types_hold(const json::Value& obj) {
    static constexpr const char* texts[] = {"at", "kind", "user", "heard", "said", "text",
                                            "language", "audio", "outcome", "cleanup", "tripped"};
    for (const char* key : texts) {
        auto it = obj.find(key);
        if (it != obj.end() && !it->is_null() && !it->is_string()) return false;
    }
    for (const char* key : {"ms", "waitMs"}) {
        auto it = obj.find(key);
        if (it != obj.end() && !it->is_null() && !it->is_number_unsigned()) return false;
    }
    return true;
}

// ---- members of one line, found again when an answer is written ----

// The end of the string token that begins at `i` (its opening quote), one past its closing quote.
std::size_t string_end(std::string_view s, std::size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') return i + 1;
    }
    return s.size();
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    return i;
}

std::size_t value_end(std::string_view s, std::size_t i) {
    if (i >= s.size()) return s.size();
    if (s[i] == '"') return string_end(s, i);
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        for (; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '"') {
                i = string_end(s, i) - 1;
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

// Calls `found` with the offset and length of the raw value of each top-level member `key` of a
// line that holds one JSON object, in order.
template <class F>
void each_member(std::string_view line, std::string_view key, F&& found) {
    std::size_t i = skip_blanks(line, 0);
    if (i >= line.size() || line[i] != '{') return;
    i = skip_blanks(line, i + 1);
    while (i < line.size() && line[i] == '"') {
        const std::size_t key_end = string_end(line, i);
        std::string_view raw_key = line.substr(i + 1, key_end - i - 2);
        bool match = raw_key == key;
        if (!match && raw_key.find('\\') != std::string_view::npos) {
            json::Value decoded;
            std::string error;
            match = json::parse_value_text(line.substr(i, key_end - i), decoded, error) && decoded.is_string() &&
                    decoded.get_ref<const std::string&>() == key;
        }
        i = skip_blanks(line, key_end);
        if (i >= line.size() || line[i] != ':') break;
        i = skip_blanks(line, i + 1);
        const std::size_t end = value_end(line, i);
        if (match) found(i, end - i);
        i = skip_blanks(line, end);
        if (i < line.size() && line[i] == ',') i = skip_blanks(line, i + 1);
        else break;
    }
}

// The raw value of the top-level member `key` (the last one when the key is given twice, as the
// readers take it); empty when there is none.
std::string_view member(std::string_view line, std::string_view key) {
    std::string_view found;
    each_member(line, key, [&](std::size_t at, std::size_t len) { found = line.substr(at, len); });
    return found;
}

bool is_string_token(std::string_view token) { return token.size() >= 2 && token.front() == '"'; }

// Appends a string token as the one writer writes the text: as it stands when it holds no escape,
// else read and written again.
void append_token(std::string& out, std::string_view token) {
    if (token.find('\\') == std::string_view::npos) {
        out.append(token);
        return;
    }
    json::Value v;
    std::string error;
    if (json::parse_value_text(token, v, error) && v.is_string()) json::append_string(out, v.get_ref<const std::string&>());
    else out.append("null");
}

// The text of a string token.
std::string token_text(std::string_view token) {
    if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
    json::Value v;
    std::string error;
    if (json::parse_value_text(token, v, error) && v.is_string()) return v.get<std::string>();
    return {};
}

// A member holding an unsigned 64-bit integer, as the readers take one; none otherwise.
std::optional<std::uint64_t> unsigned_member(std::string_view token) {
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

// Appends the string member `key` of the line, or null.
void append_member(std::string& out, std::string_view line, std::string_view key) {
    const auto token = member(line, key);
    if (is_string_token(token)) append_token(out, token);
    else out.append("null");
}

void append_u64_member(std::string& out, std::string_view line, std::string_view key) {
    if (auto v = unsigned_member(member(line, key))) append_u64(out, *v);
    else out.append("null");
}

// ---- a file's lines through a window ----

class FileLines final : public LineSource {
public:
    explicit FileLines(int fd) : fd_(fd) {}
    std::string_view line(std::uint64_t start, std::uint64_t end) override {
        if (end < start) return {};
        if (start >= win_start_ && end <= win_start_ + window_.size())
            return std::string_view(window_).substr(start - win_start_, end - start);
        if (end - start > kWindow) {
            own_.resize(end - start);
            own_.resize(read_at(start, own_.data(), own_.size()));
            return own_;
        }
        // The window moves the way the answer goes: back from a line before it, on from one after.
        const std::uint64_t from = end <= win_start_ ? (end > kWindow ? end - kWindow : 0) : start;
        window_.resize(kWindow);
        window_.resize(read_at(from, window_.data(), window_.size()));
        win_start_ = from;
        if (end > win_start_ + window_.size()) return {};
        return std::string_view(window_).substr(start - win_start_, end - start);
    }

private:
    static constexpr std::uint64_t kWindow = 1u << 20;
    std::size_t read_at(std::uint64_t offset, char* out, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::pread(fd_, out + got, size - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }
    int fd_;
    std::string window_, own_;
    std::uint64_t win_start_ = 0;
};

bool at_less(const AtKey& a, const AtKey& b, const std::string& texts);

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> string_member_spans(std::string_view line, std::string_view key) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    each_member(line, key, [&](std::size_t at, std::size_t len) {
        if (len >= 2 && line[at] == '"') spans.emplace_back(at, len);
    });
    return spans;
}

std::string_view TextLines::line(std::uint64_t start, std::uint64_t end) {
    if (end < start || end > text_.size()) return {};
    return text_.substr(start, end - start);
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
        std::vector<std::uint32_t> grown(std::max<std::size_t>(64, slots_.size() * 2), 0);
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
    texts_.append(id);
    records_.push_back(r);
    slots_[at] = static_cast<std::uint32_t>(records_.size());
    return static_cast<std::uint32_t>(records_.size() - 1);
}

AtKey JournalIndex::at_key(std::string_view at) {
    AtKey k;
    if (at.empty()) {
        k.kind = AtKey::Kind::empty;
        return k;
    }
    if (auto ms = read_journal_time(at); ms && at.size() == 24 && format_utc_ms(*ms) == at) {
        k.kind = AtKey::Kind::canonical;
        k.ms = *ms;
        return k;
    }
    k.kind = AtKey::Kind::text;
    k.off = static_cast<std::uint32_t>(texts_.size());
    k.len = static_cast<std::uint32_t>(at.size());
    texts_.append(at);
    return k;
}

std::string JournalIndex::at_text(const AtKey& k) const {
    switch (k.kind) {
        case AtKey::Kind::canonical: return format_utc_ms(k.ms);
        case AtKey::Kind::text: return texts_.substr(k.off, k.len);
        default: return {};
    }
}

namespace {
bool at_less(const AtKey& a, const AtKey& b, const std::string& texts) {
    if (a.kind == AtKey::Kind::canonical && b.kind == AtKey::Kind::canonical) return a.ms < b.ms;
    auto text = [&](const AtKey& k) {
        if (k.kind == AtKey::Kind::canonical) return format_utc_ms(k.ms);
        if (k.kind == AtKey::Kind::text) return texts.substr(k.off, k.len);
        return std::string();
    };
    return text(a) < text(b);
}
}  // namespace

void JournalIndex::add_line(std::string_view line, std::uint64_t start, std::uint64_t end) {
    const auto n = static_cast<LineNo>(starts_.size());
    starts_.push_back(start);
    ends_.push_back(end);
    json::Value strict;
    std::string error;
    const bool strict_ok = !line.empty() && json::parse_value_text(line, strict, error) && strict.is_object();
    apply_sending(strict_ok ? &strict : nullptr, n);
    if (strict_ok) {
        apply_listing(strict, n);
    } else if (!line.empty()) {
        // A line the strict reader refuses (a key given twice) still counts for the history.
        auto loose = json::Value::parse(line.begin(), line.end(), nullptr, false);
        if (!loose.is_discarded() && loose.is_object()) apply_listing(loose, n);
    }
}

void JournalIndex::apply_listing(const json::Value& line, LineNo n) {
    const std::string* id = string_member(line, "id");
    if (!id) return;
    if (const auto* kind = string_member(line, "kind"); kind && *kind == "deleted") {
        const auto r = find_or_add(*id);
        if (!records_[r].l_deleted) {
            records_[r].l_deleted = true;
            deleted_.push_back(r);
            order_dirty_ = true;
        }
        return;
    }
    if (!line.contains("said") && !line.contains("heard") && !line.contains("audio")) return;
    const auto r = find_or_add(*id);
    Record* rec = &records_[r];
    if (!rec->listed) {
        rec->listed = true;
        order_dirty_ = true;
    }
    if (rec->at.kind == AtKey::Kind::none || rec->at.kind == AtKey::Kind::empty)
        if (const auto* at = string_member(line, "at"); at && !at->empty()) {
            const AtKey k = at_key(*at);
            rec = &records_[r];
            rec->at = k;
            order_dirty_ = true;
        }
    if (string_member(line, "text")) {
        rec->text = n;
        if (string_member(line, "said")) rec->said = n;
        if (string_member(line, "app")) rec->app = n;
    } else if (string_member(line, "heard")) {
        rec->heard = n;
    }
    if (string_member(line, "language")) rec->language = n;
    if (const auto* audio = string_member(line, "audio")) {
        rec->audio = n;
        rec->audio_named = is_dictation_history_id(*id) && *audio == records::kept_audio_path(*id);
        rec->audio_checked = false;
    }
}

void JournalIndex::apply_sending(const json::Value* value, LineNo n) {
    if (!value || !value->is_object() || !sending_types_hold(*value)) return;
    const std::string* id = string_member(*value, "id");
    if (!id || id->empty()) return;
    const auto r = find_or_add(*id);
    if (!records_[r].tally) {
        records_[r].tally = true;
        tallies_.push_back(r);
    }
    const json::Value& line = *value;
    const std::string* kind = string_member(line, "kind");
    auto set_said_at = [&](const std::string* at) {
        const AtKey k = at ? at_key(*at) : AtKey{AtKey::Kind::empty};
        records_[r].said_at = k;
    };
    if (!kind) {
        const std::string* at = string_member(line, "at");
        if (string_member(line, "heard")) {
            if (records_[r].s_heard == kNoLine) records_[r].s_heard = n, records_[r].s_heard_said = false;
            if (records_[r].said_at.kind == AtKey::Kind::none) set_said_at(at);
        }
        if (string_member(line, "said")) {
            records_[r].s_heard = n;
            records_[r].s_heard_said = true;
            records_[r].s_pasted = string_member(line, "text") ? n : kNoLine;
            if (at) set_said_at(at);
        }
        if (string_member(line, "audio")) {
            records_[r].s_audio = n;
            if (records_[r].s_user == kNoLine && string_member(line, "user")) records_[r].s_user = n;
            if (records_[r].said_at.kind == AtKey::Kind::none) set_said_at(at);
        }
        if (string_member(line, "language")) records_[r].s_language = n;
        return;
    }
    Record& t = records_[r];
    if (*kind == "owner") {
        t.s_user = string_member(line, "user") ? n : kNoLine;
    } else if (*kind == "measured") {
        t.s_measured = n;
    } else if (*kind == "uploaded" || *kind == "gone" || *kind == "refused") {
        t.done = true;
    } else if (*kind == "deleted") {
        t.deleted = true;
        t.unsent = false;
    } else if (*kind == "unsent") {
        t.unsent = true;
    }
}

void JournalIndex::append_ref(std::string& out, LineSource& lines, LineNo n, std::string_view key, bool number) const {
    if (n == kNoLine) out.append("null");
    else if (number) append_u64_member(out, line_of(lines, n), key);
    else append_member(out, line_of(lines, n), key);
}

std::string_view JournalIndex::line_of(LineSource& lines, LineNo n) const {
    std::string_view l = lines.line(starts_[n], ends_[n]);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
}

std::size_t JournalIndex::held_bytes() const {
    return (starts_.capacity() + ends_.capacity()) * sizeof(std::uint64_t) + texts_.capacity() +
           records_.capacity() * sizeof(Record) +
           (slots_.capacity() + tallies_.capacity() + deleted_.capacity() + order_.capacity()) * sizeof(std::uint32_t);
}

// ---- listing ----

void JournalIndex::sort_listing() {
    if (!order_dirty_) return;
    order_.clear();
    for (std::uint32_t r = 0; r < records_.size(); ++r)
        if (records_[r].listed && !records_[r].l_deleted) order_.push_back(r);
    std::sort(order_.begin(), order_.end(), [this](std::uint32_t ia, std::uint32_t ib) {
        const Record& a = records_[ia];
        const Record& b = records_[ib];
        const bool a_empty = a.at.kind == AtKey::Kind::none || a.at.kind == AtKey::Kind::empty;
        const bool b_empty = b.at.kind == AtKey::Kind::none || b.at.kind == AtKey::Kind::empty;
        if (a_empty != b_empty) return b_empty;
        if (!a_empty) {
            if (at_less(b.at, a.at, texts_)) return true;
            if (at_less(a.at, b.at, texts_)) return false;
        }
        return id_of(a) > id_of(b);
    });
    order_.shrink_to_fit();
    order_dirty_ = false;
}

void JournalIndex::clear_forgotten_audio(const std::filesystem::path& data) {
    for (std::uint32_t r : deleted_) {
        Record& rec = records_[r];
        if (rec.gone_checked || !is_dictation_history_id(id_of(rec))) continue;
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
    if (same) {
        for (auto& rec : records_) {
            if (!rec.audio_named || rec.audio_checked) continue;
            struct stat f {};
            const auto path = folder / (std::string(id_of(rec)) + ".ogg");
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
        rec.audio_file = names.contains(std::string(id_of(rec)) + ".ogg");
        rec.audio_checked = true;
    }
    dir_ = settled ? now : DirStamp{};
}

void JournalIndex::write_listing(const std::filesystem::path& data, LineSource& lines, std::string& out) {
    clear_forgotten_audio(data);
    sort_listing();
    check_audio_files(data);
    out.push_back('[');
    bool first = true;
    for (std::uint32_t r : order_) {
        const Record& rec = records_[r];
        if (!first) out.push_back(',');
        first = false;
        out.append("{\"id\":");
        json::append_string(out, id_of(rec));
        out.append(",\"at\":");
        if (rec.at.kind == AtKey::Kind::canonical) {
            out.push_back('"');
            out.append(format_utc_ms(rec.at.ms));
            out.push_back('"');
        } else {
            json::append_string(out, at_text(rec.at));
        }
        // The other wording: the last said text, else the last heard text.
        auto candidate = [&]() -> std::string_view {
            if (rec.said != kNoLine) return member(line_of(lines, rec.said), "said");
            if (rec.heard != kNoLine) return member(line_of(lines, rec.heard), "heard");
            return {};
        };
        out.append(",\"text\":");
        if (rec.text != kNoLine) {
            const std::size_t text_at = out.size();
            append_member(out, line_of(lines, rec.text), "text");
            const std::string text = std::string(out, text_at);
            out.append(",\"heard\":");
            const std::string_view other = candidate();
            bool shown = false;
            if (is_string_token(other)) {
                const std::string other_text = token_text(other);
                const auto c = trim_unicode_space(other_text);
                shown = !c.empty() && text != "null" && c != trim_unicode_space(token_text(text));
                if (shown) append_token(out, other);
            }
            if (!shown) out.append("null");
        } else {
            const std::string_view other = candidate();
            if (is_string_token(other)) append_token(out, other);
            else out.append("null");
            out.append(",\"heard\":null");
        }
        out.append(",\"language\":");
        append_ref(out, lines, rec.language, "language");
        out.append(",\"app\":");
        append_ref(out, lines, rec.app, "app");
        out.append(",\"ms\":");
        append_ref(out, lines, rec.audio, "ms", true);
        out.append(",\"audio\":");
        out.append(rec.audio_named && rec.audio_file ? "true" : "false");
        out.push_back('}');
    }
    out.push_back(']');
}

bool JournalIndex::listed_with_audio(const std::filesystem::path& data, std::string_view id) {
    clear_forgotten_audio(data);
    std::size_t at = slots_.empty() ? 0 : std::hash<std::string_view>{}(id) & (slots_.size() - 1);
    if (slots_.empty()) return false;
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
    const AtKey cutoff{AtKey::Kind::canonical, cutoff_ms};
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
            append_ref(deletes, lines, t.s_user, "user");
            deletes.push_back('}');
            continue;
        }
        if (t.s_user == kNoLine || t.done || t.said_at.kind == AtKey::Kind::none || t.said_at.kind == AtKey::Kind::empty)
            continue;
        if (t.s_measured == kNoLine && at_less(cutoff, t.said_at, texts_)) {
            const std::optional<std::uint64_t> when =
                t.said_at.kind == AtKey::Kind::canonical ? std::optional(t.said_at.ms) : read_journal_time(at_text(t.said_at));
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
        append_member(out, line_of(lines, t.s_user), "user");
        out.append(",\"saidAt\":");
        json::append_string(out, at_text(t.said_at));
        out.append(",\"heard\":");
        append_ref(out, lines, t.s_heard, t.s_heard_said ? "said" : "heard");
        out.append(",\"pasted\":");
        append_ref(out, lines, t.s_pasted, "text");
        out.append(",\"language\":");
        append_ref(out, lines, t.s_language, "language");
        out.append(",\"ms\":");
        append_ref(out, lines, t.s_audio, "ms", true);
        out.append(",\"audio\":");
        append_ref(out, lines, t.s_audio, "audio");
        if (t.s_measured != kNoLine) {
            const std::string line(line_of(lines, t.s_measured));
            out.append(",\"waitMs\":");
            append_u64_member(out, line, "waitMs");
            for (const char* key : {"cleanup", "tripped", "outcome"}) {
                out.append(",\"");
                out.append(key);
                out.append("\":");
                append_member(out, line, key);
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
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        index.add_line(line, pos, end);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
}

// ---- the kept index ----
namespace {

constexpr std::size_t kTailCheck = 256;

struct KeptIndex {
    std::filesystem::path data;
    std::uint64_t generation = 0;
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

// Only the bytes kept to recognise the file need the change; the lines' places are the same.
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

bool read_at(int fd, std::uint64_t offset, std::string& out, std::size_t size) {
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return true;
}

std::string read_error(int code) { return "history read: " + os_error_text(code); }
constexpr std::string_view kNotUtf8 = "history read: the journal is not valid UTF-8 text";
// New bytes are read and folded this much at a time.
constexpr std::size_t kFoldChunk = 4u << 20;

std::unique_ptr<KeptIndex> fresh(const std::filesystem::path& data, std::uint64_t generation) {
    auto k = std::make_unique<KeptIndex>();
    k->data = data;
    k->generation = generation;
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

    bool same = kept->generation == cache.generation && kept->dev == st.st_dev && kept->ino == st.st_ino &&
                size >= kept->consumed;
    if (same && !kept->tail.empty()) {
        std::string now_there;
        if (!read_at(file.get(), kept->consumed - kept->tail.size(), now_there, kept->tail.size()))
            return fail(read_error(errno));
        same = now_there == kept->tail;
    }
    if (!same) {
        kept = fresh(data, cache.generation);
        kept->dev = st.st_dev;
        kept->ino = st.st_ino;
    }
    // The new bytes, a piece at a time; the index takes whole lines only.
    std::string piece;
    std::string partial;  // a last line without its line end
    for (std::uint64_t at = kept->consumed; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFoldChunk, size - at));
        std::string chunk;
        if (!read_at(file.get(), at, chunk, want)) return fail(read_error(errno));
        if (chunk.empty()) break;
        piece = std::move(partial) + chunk;
        const std::uint64_t piece_start = at - (piece.size() - chunk.size());
        at += chunk.size();
        const std::size_t last_nl = piece.rfind('\n');
        const std::size_t whole = last_nl == std::string::npos ? 0 : last_nl + 1;
        if (!json::valid_utf8(std::string_view(piece).substr(0, whole)) ) return fail(std::string(kNotUtf8));
        std::size_t pos = 0;
        while (pos < whole) {
            const std::size_t nl = piece.find('\n', pos);
            std::string_view line = std::string_view(piece).substr(pos, nl - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            kept->index.add_line(line, piece_start + pos, piece_start + nl);
            pos = nl + 1;
        }
        if (whole > 0) {
            kept->consumed = piece_start + whole;
            std::string joined = kept->tail + piece.substr(0, whole);
            kept->tail = joined.substr(joined.size() - std::min(joined.size(), kTailCheck));
        }
        partial = piece.substr(whole);
    }
    if (journal_lock.owns_lock()) journal_lock.unlock();
    if (!json::valid_utf8(partial)) return fail(std::string(kNotUtf8));
    FileLines lines(file.get());
    if (partial.empty()) {
        use(kept->index, lines);
        return {};
    }
    // A last line without its line end (cut short, or written by hand): it counts for this call
    // only, so that once it is ended it is folded as a whole line.
    JournalIndex with_partial = kept->index;
    std::string_view line = partial;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    with_partial.add_line(line, kept->consumed, kept->consumed + line.size());
    use(with_partial, lines);
    return {};
}

}  // namespace mivo::dictation
