// The distinctive words of the texts a window shows: capitalised names met mid-sentence and
// mixed-case terms, ranked by how often they occur, without ordinary and common words.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mivo::dictation {

inline constexpr std::size_t kScreenWordLimit = 40;

std::vector<std::string> screen_vocabulary(const std::vector<std::string>& texts);
bool is_vocabulary_word(std::string_view core);
bool has_inner_capital(std::string_view text);

// The last stage of the vocabulary: a candidate is kept when it has an inner capital, or when the
// window never shows its lower-cased form written in lowercase (then it was no ordinary word
// capitalised by its place in a sentence).
bool keep_screen_word(const std::string& word, const std::unordered_set<std::string>& lowercase_words);

struct ScreenWord {
    std::uint64_t count = 0;
    std::uint64_t position = 0;  // index among all candidates, kept or not
    std::string word;
    friend bool operator==(const ScreenWord&, const ScreenWord&) = default;
};
// The kept candidates in candidate order; every candidate has a count.
std::vector<ScreenWord> filter_screen_words(const std::vector<std::string>& candidates,
                                            const std::unordered_map<std::string, std::size_t>& counts,
                                            const std::unordered_set<std::string>& lowercase_words);

}  // namespace mivo::dictation
