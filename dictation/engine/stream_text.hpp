// The small pure pieces of the speech-to-text stream: its failure record, the readers of the two
// engines' error messages, two members of the first engine's configuration, the early-text preview,
// the base language and the language reported most often.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "core/records/dictation_events.hpp"

namespace mivo::dictation {

// One failing step of the stream: "connect", "mic", "key", "send", "receive", "finish" or "engine",
// and what failed there as the pages tell it.
struct StreamFailure {
    std::string message;
    std::string_view stage;
    records::FailCause cause = records::FailCause::Broken;
    friend bool operator==(const StreamFailure&, const StreamFailure&) = default;
};

inline StreamFailure stream_failure_from(std::string_view stage, std::string message,
                                         records::FailCause cause = records::FailCause::Broken) {
    return StreamFailure{std::move(message), stage, cause};
}
inline StreamFailure stream_failure_header(std::string_view stage) {
    return StreamFailure{"failed to parse header value", stage, records::FailCause::Unreachable};
}

// Error messages of the second engine ("ElevenLabs {type}: {detail}") and of the first
// ("Soniox {code}: {message}"); nothing for any other message.
std::optional<std::string> read_stream_message(const json::Value& message);
std::optional<std::string> read_soniox_error(const json::Value& message);

// {"terms": ["Mivo", "мив", the usable ticket terms…]}, at most 40 entries.
json::Value default_key_terms(const std::vector<std::string>& terms);
// {"enable_language_identification": true} for exactly "auto", else {"language_hints": [base]}.
json::Value language_identification_param(std::string_view language);

// The part before the first "-", with ASCII capitals made small.
std::string base_language(std::string_view code);

// The two texts joined, leading white space removed; nothing when empty or longer than 40 characters.
std::optional<std::string> early_text_preview(std::string_view final_text, std::string_view partial);

// Language tally: entries in first-seen order.
using LanguageTally = std::vector<std::pair<std::string, std::uint64_t>>;
void count_language(LanguageTally& tally, std::string_view language);
std::optional<std::string> most_counted_language(const LanguageTally& tally);

// Unicode white space removed at both ends / at the start.
std::string_view trim_white(std::string_view text);
std::string_view trim_white_start(std::string_view text);
// Number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace mivo::dictation
