/*
 * Finds out which words were corrected in a text after it was pasted. learn_words waits, reads the
 * focused field, places the pasted text in it with match_learned_span, then reads the field again
 * at intervals and hands both readings to learn_from_correction. That aligns the old and new
 * words, groups the differences into changes, and lets a change become a heard and written pair
 * only if it passes a chain of filters. Positions are counted in Unicode scalars, not in bytes or
 * UTF-16 units, which is why the caret is converted before use. The last reading that could be
 * judged decides the outcome.
 */
#include "dictation/delivery/learning.hpp"

#include <algorithm>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "dictation/delivery/focus_reading.hpp"
#include "dictation/delivery/journal_folds.hpp"
#include "dictation/delivery/unicode_text.hpp"

namespace mivo::dictation {
namespace {

using Chars = std::u32string;

// ASCII digits only; digits of other scripts do not count here.
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Lowercasing can turn one character into several, as U+0130 becomes an i and a combining dot, so
// the result is walked and appended scalar by scalar. The root locale keeps the outcome
// independent of the system's language.
void append_lower(Chars& out, char32_t c) {
    icu::UnicodeString u(static_cast<UChar32>(c));
    u.toLower(icu::Locale::getRoot());
    for (std::int32_t i = 0; i < u.length();) {
        UChar32 l = u.char32At(i);
        out.push_back(static_cast<char32_t>(l));
        i += U16_LENGTH(l);
    }
}

// With blanks dropped and case folded, "Data base" and "database" become equal.
Chars squeezed(std::string_view text) {
    Chars out;
    for (char32_t c : to_scalars(text))
        if (!is_space(c)) append_lower(out, c);
    return out;
}

Chars letter_form(std::string_view text) {
    Chars out;
    for (char32_t c : to_scalars(text))
        if (is_letter(c)) append_lower(out, c);
    return out;
}

Chars digit_form(std::string_view text) {
    Chars out;
    for (char32_t c : to_scalars(text))
        if (is_digit(c)) out.push_back(c);
    return out;
}

std::vector<std::string> split_char_words(const Chars& run) {
    std::vector<std::string> words;
    Chars word;
    for (char32_t c : run) {
        if (is_space(c)) {
            if (!word.empty()) words.push_back(from_scalars(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(from_scalars(word));
    return words;
}

// Strips punctuation from both ends but not from within: "(don't)," becomes "don't". The six signs
// kept at the ends let words such as C# or ~/src survive whole. A word of nothing but other
// punctuation gives an empty string, which callers must expect.
std::string word_core(std::string_view word) {
    Chars c = to_scalars(word);
    auto keep = [](char32_t ch) {
        return is_alnum(ch) || ch == '#' || ch == '$' || ch == '/' || ch == '@' || ch == '_' || ch == '~';
    };
    std::size_t b = 0, e = c.size();
    while (b < e && !keep(c[b])) ++b;
    while (e > b && !keep(c[e - 1])) --e;
    return from_scalars(std::u32string_view(c).substr(b, e - b));
}

bool is_plain_phrase(std::string_view text) {
    if (trim_unicode_space(text).empty()) return false;
    // The limit counts scalars, not bytes, so accented text is not cut short sooner.
    if (to_scalars(text).size() > 100) return false;
    return text.find_first_of("\n\r,<>") == std::string_view::npos;
}

// True for "version 2" against "version 3": such a change corrects a number, not the spelling of a
// word.
bool only_digits_differ(std::string_view heard, std::string_view written) {
    return letter_form(heard) == letter_form(written) && digit_form(heard) != digit_form(written);
}

bool is_prefix_change(std::string_view heard, std::string_view written) {
    Chars a = squeezed(heard), b = squeezed(written);
    // Forms that differ only in case or blanks are no prefix change, so "git hub" to "GitHub" can
    // still be learned, while "data" to "database" is turned away.
    if (a == b) return false;
    return a.starts_with(b) || b.starts_with(a);
}

std::size_t edit_distance(const Chars& a, const Chars& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // One row is enough: diag keeps the value of the previous row one column to the left,
        // which the loop has already overwritten in row.
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// Tells whether the changed word stands where a capital is expected anyway. Inside the span the
// last character of the previous word decides; words from split_char_words are never empty, so
// back() is allowed. For the first word the text before the span is searched backwards past
// blanks, and the field's very beginning counts as a sentence start.
bool starts_sentence(const std::vector<std::string>& old_words, std::size_t s, const Chars& t0, std::size_t start) {
    char32_t c;
    if (s > 0) {
        Chars w = to_scalars(old_words[s - 1]);
        c = w.back();
    } else {
        std::size_t i = start;
        while (i > 0 && is_space(t0[i - 1])) --i;
        if (i == 0) return true;
        c = t0[i - 1];
    }
    return c == '!' || c == '.' || c == ':' || c == '?' || c == U'\u2026';
}

bool pair_already_learned(const std::vector<records::HeardWritten>& pairs, std::string_view heard, std::string_view written) {
    const std::string lower = lower_text(heard);
    // The written form is compared exactly and the heard form without regard to case, so one heard
    // word may still lead to two different spellings.
    return std::any_of(pairs.begin(), pairs.end(),
                       [&](const auto& p) { return p.written == written && lower_text(p.heard) == lower; });
}

// start is an index into the old words. For a pure insertion it names the old word before which
// the new ones stand, and equals the number of old words at the very end.
struct WordChange {
    std::vector<std::string> old_words, new_words;
    std::size_t start = 0;
    bool empty() const { return old_words.empty() && new_words.empty(); }
};

}  // namespace

// "e mail" written as "e-mail" is plain hyphenation, but "e-Mail" is not: a capital or digit after
// the first character suggests a spelling of its own.
bool is_plain_hyphenation(std::string_view heard, std::string_view written) {
    auto words = split_char_words(to_scalars(heard));
    if (words.size() < 2) return false;
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) joined += (i ? "-" : "") + words[i];
    if (lower_text(written) != lower_text(joined)) return false;
    Chars w = to_scalars(written);
    for (std::size_t i = 1; i < w.size(); ++i)
        if (is_upper(w[i]) || is_digit(w[i])) return false;
    return true;
}

bool is_close_variant(std::string_view heard, std::string_view written) {
    Chars a = squeezed(heard), b = squeezed(written);
    if (a.empty() || b.empty()) return false;
    const Chars& shorter = a.size() <= b.size() ? a : b;
    const Chars& longer = a.size() <= b.size() ? b : a;
    // The minimum of three characters keeps a tiny word from matching merely because a longer one
    // contains it.
    if (shorter.size() >= 3 && longer.find(shorter) != Chars::npos) return true;
    // At most a third of the longer form may differ: "jason" to "JSON" has distance 1 and 3 <= 5
    // passes, whereas "cat" to "dog" has distance 3 and 9 > 3 fails.
    return 3 * edit_distance(a, b) <= longer.size();
}

bool looks_like_term(std::string_view heard, std::string_view written, bool at_sentence_start) {
    Chars w = to_scalars(written);
    if (std::none_of(w.begin(), w.end(), is_letter)) return false;
    for (std::size_t i = 1; i < w.size(); ++i)
        if (is_upper(w[i])) return true;
    if (std::any_of(w.begin(), w.end(), is_digit)) return true;
    for (std::size_t i = 1; i < w.size(); ++i)
        if (std::u32string_view(U"-./@_~").find(w[i]) != std::u32string_view::npos) return true;
    // Reading w[0] is allowed because an empty text has already been refused for having no letter.
    if (w[0] == '/' || w[0] == '~') return true;
    Chars h = to_scalars(heard);
    // A new capital on the first letter is the weakest sign, so it counts only away from a
    // sentence start, where it can't be explained by ordinary writing.
    if (is_upper(w[0]) && !(h.size() > 0 && is_upper(h[0]))) return !at_sentence_start;
    return false;
}

// An offset in the middle of a surrogate pair has no character index. For a, a character above
// U+FFFF and b, offset 1 gives 1, offset 2 gives none and offset 3 gives 2. The offset just past
// the end is valid too.
std::optional<std::size_t> utf16_to_char_index(std::string_view text, std::size_t offset) {
    std::size_t units = 0, chars = 0;
    for (char32_t c : to_scalars(text)) {
        if (units == offset) return chars;
        if (units > offset) return std::nullopt;
        units += c >= 0x10000 ? 2 : 1;
        ++chars;
    }
    if (units == offset) return chars;
    return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> match_learned_span(std::string_view field, std::string_view pasted,
                                                                      std::optional<std::size_t> caret) {
    Chars a = to_scalars(field), b = to_scalars(pasted);
    if (b.empty() || a.size() < b.size()) return std::nullopt;
    // A match ending right at the caret is taken even if the same text stands elsewhere in the
    // field, as a paste normally leaves the caret behind it. Without such a match, the text must
    // occur exactly once, or there is no telling which one was pasted.
    if (caret && *caret >= b.size() && *caret <= a.size() && a.compare(*caret - b.size(), b.size(), b) == 0)
        return std::pair{*caret - b.size(), *caret};
    auto starts = find_span_starts(a, b, 0, a.size() - b.size());
    if (starts.size() != 1) return std::nullopt;
    return std::pair{starts[0], starts[0] + b.size()};
}

std::optional<CorrectionOutcome> learn_from_correction(std::string_view before, std::size_t start, std::size_t end,
                                                       std::string_view after) {
    using Kind = CorrectionOutcome::Kind;
    const Chars t0 = to_scalars(before), t1 = to_scalars(after);
    if (end > t0.size() || end < start) return std::nullopt;
    // The text before the span must be untouched, otherwise start would no longer point at the
    // same place in the new reading.
    if (t1.size() < start || t1.compare(0, start, t0, 0, start) != 0) return std::nullopt;
    std::size_t span_end;
    if (end == t0.size()) {
        span_end = t1.size();
    } else {
        // Up to 24 characters after the span serve as an anchor for its new end. In "say hello
        // world" with the span 4 to 9, the anchor is " world"; after a change to "say hi world" it
        // is found at 6, so the new span is 4 to 6.
        const Chars context = t0.substr(end, std::min<std::size_t>(24, t0.size() - end));
        if (t1.size() < context.size() || t1.size() - context.size() < start) return std::nullopt;
        auto p = t1.find(context, start);
        if (p == Chars::npos) return std::nullopt;
        span_end = p;
    }
    const auto old_words = split_char_words(t0.substr(start, end - start));
    const auto new_words = split_char_words(t1.substr(start, span_end - start));
    if (new_words.empty() || old_words.empty()) return std::nullopt;
    // The limit bounds the table below and keeps its counts, which can't exceed the number of new
    // words, within 16 bits.
    if (new_words.size() >= 401) return CorrectionOutcome{Kind::rewritten, {}};

    std::vector<std::string> old_cores, new_cores;
    for (const auto& w : old_words) old_cores.push_back(word_core(w));
    for (const auto& w : new_words) new_cores.push_back(word_core(w));
    const std::size_t n = old_words.size(), m = new_words.size();
    // Each cell holds the length of the longest common subsequence of the words from i and j on.
    // The extra last row and column stay 0, and filling from the end lets the walk below run
    // forwards. Cores are compared, so a change in surrounding punctuation alone counts as no
    // change.
    std::vector<std::uint16_t> cell((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return cell[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            at(i, j) = old_cores[i] == new_cores[j] ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1)
                                                    : std::max(at(i + 1, j), at(i, j + 1));

    std::vector<WordChange> changes;
    WordChange pending;
    std::size_t k = 0, j = 0;
    while (k < n || j < m) {
        if (k < n && j < m && old_cores[k] == new_cores[j]) {
            if (!pending.empty()) changes.push_back(std::move(pending));
            pending = {};
            ++k;
            ++j;
        } else if (j < m && (k >= n || at(k, j + 1) >= at(k + 1, j))) {
            if (pending.empty()) pending.start = k;
            pending.new_words.push_back(new_words[j++]);
        } else {
            if (pending.empty()) pending.start = k;
            pending.old_words.push_back(old_words[k++]);
        }
    }
    if (!pending.empty()) changes.push_back(std::move(pending));
    // Words added after the last old word are dropped, as they look like further typing and not a
    // correction.
    if (!changes.empty() && changes.back().old_words.empty() && changes.back().start == n) changes.pop_back();
    if (changes.empty()) return CorrectionOutcome{Kind::unchanged, {}};

    std::size_t total = 0;
    // An insertion has no old words but still weighs one. Four changed words out of nine count as
    // a rewrite, as 4 > 3, but four out of fifteen do not.
    for (const auto& c : changes) total += std::max<std::size_t>(c.old_words.size(), 1);
    if (total > 3 && static_cast<float>(total) > static_cast<float>(n) * 0.33333334f)
        return CorrectionOutcome{Kind::rewritten, {}};

    std::vector<records::HeardWritten> pairs;
    for (const auto& c : changes) {
        // Only up to three heard words turned into a single written one are considered, which
        // covers a term that was split when heard. Pure insertions and deletions fall out below
        // because one side is empty.
        if (c.old_words.size() > 3 || c.new_words.size() > 1) continue;
        std::string heard;
        for (std::size_t i = 0; i < c.old_words.size(); ++i) heard += (i ? " " : "") + word_core(c.old_words[i]);
        std::string written = c.new_words.empty() ? std::string() : word_core(c.new_words[0]);
        if (heard.empty() || written.empty() || heard == written) continue;
        if (!is_plain_phrase(heard) || !is_plain_phrase(written)) continue;
        if (only_digits_differ(heard, written)) continue;
        if (is_prefix_change(heard, written)) continue;
        if (is_plain_hyphenation(heard, written)) continue;
        if (!is_close_variant(heard, written)) continue;
        if (!looks_like_term(heard, written, starts_sentence(old_words, c.start, t0, start))) continue;
        if (pair_already_learned(pairs, heard, written)) continue;
        pairs.push_back({heard, written});
    }
    if (pairs.empty()) return CorrectionOutcome{Kind::not_a_word, {}};
    // The earliest pairs in the text are the ones kept.
    if (pairs.size() > 3) pairs.resize(3);
    return CorrectionOutcome{Kind::learned, std::move(pairs)};
}

records::Learned learn_words(desktop::Desktop& desktop, Clock& clock, const std::atomic<std::uint64_t>& deliveries,
                             std::uint64_t generation, const std::string& id, const std::string& pasted,
                             const FocusTarget& target) {
    using namespace std::chrono_literals;
    using O = records::LearnOutcome;
    records::Learned result;
    result.id = id;
    result.answer_ms = 1500;
    auto answer = [&](O outcome) {
        result.outcome = outcome;
        return result;
    };
    clock.sleep_for(1500ms);
    // A changed count means another delivery has begun since this one, so watching for corrections
    // to the older text ends.
    if (deliveries.load() != generation) return answer(O::Next);
    if (!focus_still_on_target(desktop, target)) return answer(O::Moved);
    auto first = read_focus_context(desktop, clock);
    if (!first) return answer(O::Unreadable);
    // The focus is checked on both sides of the reading, since it may move meanwhile and the text
    // would then belong to another field.
    if (!focus_still_on_target(desktop, target)) return answer(O::Unreadable);
    if (to_scalars(first->text).size() > kLearnTextLimit) return answer(O::TooLong);
    const std::optional<std::size_t> caret = utf16_to_char_index(first->text, first->caret);
    auto span = match_learned_span(first->text, pasted, caret);
    if (!span) return answer(O::NotFound);

    std::optional<CorrectionOutcome> last;
    // At most 15 waits of 3 seconds, so about 45 seconds of watching plus the time the readings
    // take. A break keeps the last judgement, so moving on to another window does not lose a
    // correction already seen.
    for (int cycle = 0; cycle < 15; ++cycle) {
        clock.sleep_for(3000ms);
        if (deliveries.load() != generation || !focus_still_on_target(desktop, target)) break;
        auto now = read_focus_context(desktop, clock);
        if (!now || !focus_still_on_target(desktop, target)) break;
        ++result.reads;
        if (to_scalars(now->text).size() > kLearnTextLimit) break;
        // Each reading is compared with the first one, not the one before, so a half-typed word
        // seen in one cycle is replaced by the finished one in the next.
        auto judged = learn_from_correction(first->text, span->first, span->second, now->text);
        if (!judged) break;
        last = std::move(judged);
        // Only cycles that gave a judgement are added: two of them make 1500 + 6000 = 7500 ms.
        result.answer_ms += 3000;
    }
    // No judgement at all, for instance because the focus moved during the first wait of the loop,
    // is reported as unchanged too.
    if (!last || last->kind == CorrectionOutcome::Kind::unchanged) return answer(O::Unchanged);
    if (last->kind == CorrectionOutcome::Kind::learned) {
        result.pairs = std::move(last->pairs);
        return answer(O::Learned);
    }
    return answer(last->kind == CorrectionOutcome::Kind::not_a_word ? O::NotAWord : O::Rewritten);
}

}  // namespace mivo::dictation
