// The journal's index: the lines folded into it, and a text of lines folded whole. The answers
// written from it are in journal_listing.cpp and journal_unsent.cpp, the index kept per data folder
// in journal_kept_index.cpp.
#include "dictation/delivery/journal_folds.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>

#include "core/runtime/data_dir.hpp"
#include "core/runtime/resident_pages.hpp"
#include "core/runtime/time_format.hpp"
#include "dictation/delivery/history.hpp"
#include "dictation/delivery/journal_time_texts.hpp"
#include "dictation/engine/journal.hpp"

namespace mivo::dictation {

using namespace std::string_view_literals;
using namespace journal_parts;
namespace {
using K = JournalKey;
using Type = JournalMember::Type;
}  // namespace

// ---- lines of a text ----

LineSource::LineAt TextLines::line_at(JournalOffset at) {
    // The line is found by searching both ways from the offset for a newline, and the answer pairs
    // it with the offset's place inside it.
    if (at >= text_.size()) return {};
    const std::size_t p = static_cast<std::size_t>(at);
    // At offset 0, p - 1 would wrap round and rfind would search the whole text, so the start is
    // handled apart.
    const std::size_t nl_before = p == 0 ? std::string_view::npos : text_.rfind('\n', p - 1);
    const std::size_t ls = nl_before == std::string_view::npos ? 0 : nl_before + 1;
    std::size_t le = text_.find('\n', p);
    if (le == std::string_view::npos) le = text_.size();
    std::string_view line = text_.substr(ls, le - ls);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The cut "\r" can leave the offset outside the line: in "ab\r\n", offset 2 still answers "ab"
    // with place 2, but offset 3 answers nothing.
    if (p - ls > line.size()) return {};
    return {line, p - ls};
}

LineSource::LineAt TextLines::near(JournalOffset at) {
    // The whole text is already in memory, so it is handed out uncut with the offset unchanged,
    // without the search for line ends that line_at makes.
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
        // U8_NEXT gives a negative value for malformed UTF-8. Trimming stops there, as at any
        // visible character, so broken bytes stay in the result.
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
    // An open-addressed hash table over records_: a slot holds a record's number plus one, and 0
    // marks it free. The size starts at 64 and doubles, so it stays a power of two and masking
    // with size - 1 replaces a division.
    const auto hash = [](std::string_view s) { return std::hash<std::string_view>{}(s); };
    // The table is kept at most half full, so the probing loops reach a free slot. With 64 slots
    // and 32 records, (32 + 1) * 2 = 66 exceeds 64 and the table grows to 128.
    if (slots_.empty() || (records_.size() + 1) * 2 > slots_.size()) {
        const std::size_t size = std::max<std::size_t>(64, slots_.size() * 2);
        std::vector<std::uint32_t> grown;
        // reserve fixes the buffer without writing to it, so the large page hint is given before
        // assign fills it; assign stays within that capacity and does not move it.
        grown.reserve(size);
        prefer_large_pages(grown.data(), size * sizeof(std::uint32_t));
        grown.assign(size, 0);
        // The ids in records_ are distinct, so rebuilding needs no comparison of ids, just the
        // next free slot.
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
    // The id is kept as an offset and a length in texts_, since a pointer would dangle once the
    // append makes texts_ move.
    r.id_off = static_cast<std::uint32_t>(texts_.size());
    r.id_len = static_cast<std::uint32_t>(id.size());
    r.id_ok = is_dictation_history_id(id);
    texts_.append(id);
    // This may move every record, so callers hold the record's number, not a reference, across
    // find_or_add.
    if (records_.size() == records_.capacity()) reserve_large(records_, std::max<std::size_t>(1024, records_.size() * 2));
    records_.push_back(r);
    slots_[at] = static_cast<std::uint32_t>(records_.size());
    return static_cast<std::uint32_t>(records_.size() - 1);
}

// The milliseconds of a time text that is exactly what `format_utc_ms` gives for them (a valid
// date and time of the years 1970 to 9999, every field of its full width), or none. The date of the
// last one is kept: the lines of a journal mostly share their day with the line before.
std::optional<std::uint64_t> JournalIndex::canonical_time(std::string_view at) {
    // The form is strict because time_text rebuilds the text from the milliseconds alone: a text
    // accepted here in another form would come back changed.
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
    // For 00:01:02.003 this is ((0 * 60 + 1) * 60 + 2) * 1000 + 3 = 62003.
    const std::uint64_t in_day = ((hour * 60 + minute) * 60 + second) * 1000 + field(20, 3);
    // A date equal to the kept one was checked when it was stored, so the calendar check and the
    // full time reading are skipped.
    if (at.compare(0, sizeof date_, date_, sizeof date_) != 0) {
        const std::uint64_t year = field(0, 4), month = field(5, 2), day = field(8, 2);
        static constexpr std::uint64_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days[month - 1] + (month == 2 && leap))
            return std::nullopt;
        const auto ms = read_journal_time(at);
        if (!ms) return std::nullopt;
        // The kept date and its midnight are replaced together, after every check has passed, so a
        // refused text leaves the previous pair usable.
        std::memcpy(date_, at.data(), sizeof date_);
        date_ms_ = *ms - in_day;
    }
    return date_ms_ + in_day;
}

// Turns a time text into one number whose meaning depends on `kind`: milliseconds for a canonical
// time, otherwise the text's place in texts_. The two must be stored together, as time_text cannot
// read the number without its kind.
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
    // The offset goes in the upper 32 bits and the length in the lower: 20 bytes put at offset
    // 4096 give 4096 << 32 | 20. It must be taken before the append, while the size is still the
    // text's offset.
    const std::uint64_t key = static_cast<std::uint64_t>(texts_.size()) << 32 | at.size();
    texts_.append(at);
    return key;
}

// The view points into `buf` for a canonical time and into texts_ for a kept text, so it must be
// used before the buffer goes or texts_ grows.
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

// Canonical times compare as numbers, which agrees with their text order because each field has a
// fixed width. Once either is another text, both are compared byte by byte as texts.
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
    // Reached when the times are equal or both missing. Ids differ between records, so the order
    // is total and sorting does not depend on the order the records came in.
    return id_of(a) > id_of(b);
}

// The end of the line is reported through folded_to even when the line itself is skipped for being
// unreadable or having no id.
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

// Folds the line into what the listing shows. It also takes lines that apply_sending refuses for
// not being strict. Texts are not copied: the record keeps their journal offsets, so a member at
// 40 in a line starting at 500 is kept as 540.
void JournalIndex::apply_listing(const JournalLineFacts& f, JournalOffset start, std::uint32_t r) {
    Record& rec = records_[r];
    if (f[K::kind].is_text() && f[K::kind].text == "deleted") {
        // The flag lets an id enter deleted_ once, however many deleted lines it has.
        if (!rec.l_deleted) {
            rec.l_deleted = true;
            deleted_.push_back(r);
            order_dirty_ = true;
        }
        return;
    }
    auto ref = [&](K k) { return start + f[k].pos; };
    if (f[K::kind].is_text() && f[K::kind].text == "measured") {
        // The last measured line decides: one without a reason text clears the reason of an
        // earlier one.
        rec.reason = f[K::reason].is_text() ? ref(K::reason) : kNowhere;
        return;
    }
    // A line with none of the three members, such as an owner line, does not make its id a listed
    // dictation. A null member counts as present here.
    if (f[K::said].type == Type::absent && f[K::heard].type == Type::absent && f[K::audio].type == Type::absent) return;
    if (!rec.listed) {
        rec.listed = true;
        pending_.push_back(r);
        order_dirty_ = true;
    }
    // The first time that is not empty stays. If the record was already placed in the order
    // without one, its sorting key has changed and it is marked to be placed again.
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
        // The heard text stands in until a said text is known; after that, later heard lines no
        // longer replace it.
        rec.other = ref(K::heard);
    }
    if (f[K::language].is_text()) rec.language = ref(K::language);
    if (f[K::audio].is_text()) {
        // The length belongs to the audio on the same line, so a new audio without a whole `ms`
        // clears the earlier length.
        rec.has_ms = f[K::ms].type == Type::whole;
        rec.ms = rec.has_ms ? f[K::ms].whole : 0;
        const std::string_view id = id_of(rec);
        const std::string_view audio = f[K::audio].text;
        const std::string_view folder = data_names::kDictations;
        // The path must be exactly the folder, "/", this record's id and ".ogg". A line naming
        // another dictation's file leaves audio_named false.
        rec.audio_named = rec.id_ok && audio.size() == folder.size() + 1 + id.size() + 4 && audio.starts_with(folder) &&
                          audio[folder.size()] == '/' && audio.substr(folder.size() + 1, id.size()) == id &&
                          audio.ends_with(".ogg");
        rec.audio_checked = false;
    }
}

// Folds the line into what sending needs, in fields apart from the listing's. One member of the
// wrong type drops the whole line here: with "ms" given as text, even its heard text is not taken,
// though apply_listing may still use it.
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
        // AtKind::none means no line has set the time yet, while AtKind::empty means one did
        // without having a time. The first such line therefore holds its place against later heard
        // and audio lines, and a said line with a time replaces it.
        if (only_if_none && t.said_at_kind != AtKind::none) return;
        AtKind kind = AtKind::empty;
        t.said_at = f[K::at].is_text() ? time_key(f[K::at].text, kind) : 0;
        t.said_at_kind = kind;
    };
    // A line without a kind text describes the dictation itself; one with a kind is a later note
    // about it, handled below.
    if (!f[K::kind].is_text()) {
        if (f[K::heard].is_text()) {
            if (t.s_heard == kNowhere) {
                t.s_heard = ref(K::heard);
                t.s_heard_said = false;
            }
            set_said_at(true);
        }
        if (f[K::said].is_text()) {
            // A said text replaces the heard one, and the pasted text is taken from the same line
            // or cleared, so the two are not mixed from different lines.
            t.s_heard = ref(K::said);
            t.s_heard_said = true;
            t.s_pasted = f[K::text].is_text() ? ref(K::text) : kNowhere;
            if (f[K::at].is_text()) set_said_at(false);
        }
        if (f[K::audio].is_text()) {
            t.s_audio = ref(K::audio);
            t.has_s_ms = f[K::ms].type == Type::whole;
            t.s_ms = t.has_s_ms ? f[K::ms].whole : 0;
            // The user on an audio line fills a gap, whereas an owner line sets the user outright,
            // or clears it when it names none.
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
        // The order in the journal decides: unsent then deleted leaves the flag off, and deleted
        // then unsent leaves it on.
        t.unsent = false;
    } else if (kind == "unsent") {
        t.unsent = true;
    }
}

void JournalIndex::expect_bytes(std::uint64_t bytes) {
    // The least a dictation the listing counts takes in the writers' form is one line with its id
    // and time, near 80 bytes; a journal of other lines only leaves room unused (not resident).
    const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(bytes / 80, UINT32_MAX / 2));
    // Room is set aside only for an index still empty and a journal of at least 4096 * 80 =
    // 327,680 bytes; smaller ones grow as they are filled.
    if (!records_.empty() || most < 4096) return;
    reserve_large(records_, most);
    texts_.reserve(most * 24);
    prefer_large_pages(texts_.data(), texts_.capacity());
}

std::size_t JournalIndex::held_bytes() const {
    // Capacities are counted, not sizes, so room reserved but not yet filled is included.
    return texts_.capacity() + records_.capacity() * sizeof(Record) +
           (slots_.capacity() + tallies_.capacity() + deleted_.capacity() + order_.capacity() + pending_.capacity()) *
               sizeof(std::uint32_t);
}

// ---- one text of lines ----

void fold_journal_text(std::string_view text, JournalIndex& index) {
    JournalLineFacts facts;
    std::size_t pos = 0;
    // A last line without a newline is folded too. `pos` is passed as the line's start, so the
    // offsets kept in the index count from the start of this text.
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        // Cutting "\r" from the end leaves the offsets of the line's members as they are.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        index.add_line(line, pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
}

}  // namespace mivo::dictation
