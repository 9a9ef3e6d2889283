// Learning from the user's corrections after a paste: where the pasted text sits in the field, what
// became of its words at a later reading, and the watch that reads the field every 3 s and reports
// the word pairs (heard, written) that look like terms worth learning.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/records/dictation_events.hpp"
#include "core/runtime/clock.hpp"
#include "dictation/delivery/paste.hpp"

namespace mivo::dictation {

// The character index of a position counted in UTF-16 units; none inside a pair or past the end.
std::optional<std::size_t> utf16_to_char_index(std::string_view text, std::size_t offset);

// Where the pasted text lies in the field's text, in characters (end exclusive).
std::optional<std::pair<std::size_t, std::size_t>> match_learned_span(std::string_view field, std::string_view pasted,
                                                                      std::optional<std::size_t> caret);

struct CorrectionOutcome {
    enum class Kind { unchanged, learned, not_a_word, rewritten };
    Kind kind = Kind::unchanged;
    std::vector<records::HeardWritten> pairs;  // for `learned`: 1 to 3
};

// None when the correction cannot be judged (the text before the dictation changed, the text after
// it cannot be found, the dictation is gone).
std::optional<CorrectionOutcome> learn_from_correction(std::string_view before, std::size_t start, std::size_t end,
                                                       std::string_view after);

// Pieces of the judgement, exposed for their own tests.
bool looks_like_term(std::string_view heard, std::string_view written, bool at_sentence_start);
bool is_close_variant(std::string_view heard, std::string_view written);
bool is_plain_hyphenation(std::string_view heard, std::string_view written);

inline constexpr std::size_t kLearnTextLimit = 20'000;

// The watch after a paste: 1.5 s, then up to 15 readings 3 s apart, while `generation` stays the
// newest delivery and the target keeps the focus.
records::Learned learn_words(desktop::Desktop& desktop, Clock& clock, const std::atomic<std::uint64_t>& deliveries,
                             std::uint64_t generation, const std::string& id, const std::string& pasted,
                             const FocusTarget& target);

}  // namespace mivo::dictation
