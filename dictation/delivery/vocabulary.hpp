// The distinctive words of the texts a window shows: capitalised names met mid-sentence and
// mixed-case terms, ranked by how often they occur, without ordinary and common words.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace mivo::dictation {

inline constexpr std::size_t kScreenWordLimit = 40;

std::vector<std::string> screen_vocabulary(const std::vector<std::string>& texts);
bool is_vocabulary_word(std::string_view core);
bool has_inner_capital(std::string_view text);

}  // namespace mivo::dictation
