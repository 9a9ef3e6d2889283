/*
 * Picks likely names and special terms out of screen texts by their capitals. screen_vocabulary
 * splits each text into words, strips outer punctuation, and gathers candidates, counts of
 * capitalised forms and the words seen in lower case. Only after all texts are read does
 * filter_screen_words drop candidates that also occur as ordinary words, since the lower-case form
 * may come last. The rest are ranked by count and cut to the limit.
 */
#include "dictation/delivery/vocabulary.hpp"

#include <algorithm>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unordered_map>
#include <unordered_set>

#include "dictation/delivery/unicode_text.hpp"

namespace mivo::dictation {
namespace {

using Chars = std::u32string;

bool has_lower(const Chars& s) { return std::any_of(s.begin(), s.end(), is_lower); }
bool has_upper(const Chars& s) { return std::any_of(s.begin(), s.end(), is_upper); }
bool upper_after_first(const Chars& s) { return s.size() > 1 && std::any_of(s.begin() + 1, s.end(), is_upper); }

// Strips characters that are neither letters nor numbers from both ends and keeps inner ones:
// "(Anna's)," becomes "Anna's", and a word of punctuation alone becomes empty.
Chars core_of(const Chars& word) {
    std::size_t b = 0, e = word.size();
    while (b < e && !is_alnum(word[b])) ++b;
    while (e > b && !is_alnum(word[e - 1])) --e;
    return word.substr(b, e - b);
}

// The word must not be empty, which words_of ensures. Only the last character is looked at, so a
// full stop followed by a closing quote doesn't end a sentence here.
bool ends_sentence(const Chars& word) {
    const char32_t c = word.back();
    return c == '!' || c == '.' || c == '?' || c == ':' || c == ';' || c == U'\u2026' || c == U'\u2014';
}

bool title_case(const Chars& core) { return !core.empty() && is_upper(core[0]) && has_lower(core); }

std::vector<Chars> words_of(std::string_view text) {
    std::vector<Chars> words;
    Chars w;
    for (char32_t c : to_scalars(text)) {
        if (is_space(c)) {
            if (!w.empty()) words.push_back(std::move(w));
            // Also brings the moved-from string back to a known empty state before it is reused.
            w.clear();
        } else {
            w.push_back(c);
        }
    }
    if (!w.empty()) words.push_back(std::move(w));
    return words;
}

}  // namespace

// True for "iPhone"; false for "Hello", whose only capital is the first, and for "NASA", which has
// no lower case.
bool has_inner_capital(std::string_view text) {
    Chars s = to_scalars(text);
    return has_lower(s) && upper_after_first(s);
}

bool is_vocabulary_word(std::string_view core) {
    static const std::unordered_set<std::string_view> common = {
        "OK", "Ok", "Re", "Mr", "Ms", "Dr", "Hi", "I'm", "I'd", "Fwd", "Mrs", "I'll", "I've", "Dear", "Hello", "Today",
        "Monday", "Friday", "Sunday", "Tuesday", "Thursday", "Saturday", "Tomorrow", "Wednesday", "Yesterday"};
    Chars s = to_scalars(core);
    // Length is counted in characters, not UTF-8 bytes, so accented words get the same limits.
    if (s.size() < 2 || s.size() > 40) return false;
    if (std::none_of(s.begin(), s.end(), is_letter)) return false;
    if (core.find_first_of("/:@\\") != std::string_view::npos) return false;
    if (std::any_of(s.begin(), s.end(), is_numeric)) return false;
    if (std::count_if(s.begin(), s.end(), is_upper) > 3) return false;
    return !common.contains(core);
}

// An inner capital is enough to stay. Otherwise "Apple" is dropped once "apple" was also seen.
bool keep_screen_word(const std::string& word, const std::unordered_set<std::string>& lowercase_words) {
    return has_inner_capital(word) || !lowercase_words.contains(lower_text(word));
}

std::vector<ScreenWord> filter_screen_words(const std::vector<std::string>& candidates,
                                            const std::unordered_map<std::string, std::size_t>& counts,
                                            const std::unordered_set<std::string>& lowercase_words) {
    std::vector<ScreenWord> kept;
    for (std::size_t p = 0; p < candidates.size(); ++p)
        if (keep_screen_word(candidates[p], lowercase_words)) kept.push_back({counts.at(candidates[p]), p, candidates[p]});
    return kept;
}

std::vector<std::string> screen_vocabulary(const std::vector<std::string>& texts) {
    std::unordered_set<std::string> lower_words;
    std::unordered_map<std::string, std::size_t> capital_counts;
    std::vector<std::string> candidates;
    for (const auto& text : texts) {
        const auto words = words_of(text);
        bool at_start = true;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const Chars core = core_of(words[i]);
            if (core.empty()) {
                // Punctuation standing alone can open a sentence, as a lone dash does, but never
                // cancels a start already pending.
                at_start = ends_sentence(words[i]) || at_start;
                continue;
            }
            // Saved first, because the next line already sets the state for the following word.
            const bool this_at_start = at_start;
            at_start = ends_sentence(words[i]);
            const std::string core_text = from_scalars(core);
            const bool lower = has_lower(core);
            if (lower && !has_upper(core)) lower_words.insert(core_text);
            const bool first_upper = is_upper(core[0]);
            const bool inner = upper_after_first(core);
            // Capitalised forms at a sentence start count too, though they may not qualify as
            // candidates. In "meet Anna today. Anna called." only the first Anna qualifies, yet
            // her count is 2.
            if (first_upper || (lower && inner)) ++capital_counts[core_text];
            bool candidate = false;
            // A first capital at a sentence start proves little, so it needs a title-case word
            // after it: "Anna Smith called" yields Anna, "Anna called" does not. Words without
            // lower case never qualify.
            if (lower) {
                if (inner) candidate = true;
                else if (first_upper && !this_at_start) candidate = true;
                else if (first_upper && i + 1 < words.size() && title_case(core_of(words[i + 1]))) candidate = true;
            }
            if (candidate && is_vocabulary_word(core_text) &&
                std::find(candidates.begin(), candidates.end(), core_text) == candidates.end())
                candidates.push_back(core_text);
        }
    }
    auto kept = filter_screen_words(candidates, capital_counts, lower_words);
    // The stable sort leaves words with equal counts in order of first appearance.
    std::stable_sort(kept.begin(), kept.end(), [](const ScreenWord& a, const ScreenWord& b) { return a.count > b.count; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kept.size() && i < kScreenWordLimit; ++i) out.push_back(std::move(kept[i].word));
    return out;
}

}  // namespace mivo::dictation
