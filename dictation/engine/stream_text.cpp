/*
 * Shapes and reads the text of a speech-to-text stream through functions that share no state; the
 * only thing changed in place is the caller's language tally. Decoding one UTF-8 character at a
 * time carries both the white-space trimming and the character count, which in turn decide which
 * key terms and early previews are short enough to use. The two error readers return a text only
 * for an engine's error message, so an empty optional means the message is something else.
 */
#include "dictation/engine/stream_text.hpp"

#include "core/json/writer.hpp"

namespace mivo::dictation {
namespace {

bool white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character at s[i] (i advanced); a broken byte counts as one non-white character.
char32_t decode(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, which keeps the loop
    // below inside s; the result is then 0xFFFD.
    if (i + n > s.size()) n = 1;
    char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return n == 1 && c >= 0x80 ? 0xFFFD : v;
}

// Start of the character that ends at s[end - 1].
std::size_t char_start_before(std::string_view s, std::size_t end) {
    // Needs end > 0. Steps back over at most three continuation bytes, since a UTF-8 character has
    // at most four bytes.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    return i;
}

}  // namespace

std::string_view trim_white_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = i;
        if (!white(decode(text, j))) break;
        i = j;
    }
    return text.substr(i);
}

// The result points into the caller's text and lives no longer than it. For "a" followed by C2 A0,
// the step back finds C2, decode gives 0xA0, which is white, and "a" remains.
std::string_view trim_white(std::string_view text) {
    text = trim_white_start(text);
    while (!text.empty()) {
        std::size_t start = char_start_before(text, text.size());
        std::size_t j = start;
        char32_t c = decode(text, j);
        // If the decoded character stops short of the end, stray continuation bytes follow it, and
        // the cutting stops there.
        if (j != text.size() || !white(c)) break;
        text = text.substr(0, start);
    }
    return text;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) decode(text, i);
    return n;
}

std::optional<std::string> read_stream_message(const json::Value& message) {
    std::string type;
    if (message.is_object()) {
        auto it = message.find("message_type");
        if (it != message.end() && it->is_string()) type = it->get<std::string>();
    }
    // None of these types contains the word "error", so the substring test alone would miss them.
    static constexpr std::string_view kErrors[] = {
        "rate_limited",     "quota_exceeded",      "queue_overflow",      "unaccepted_terms",
        "commit_throttled", "resource_exhausted",  "chunk_size_exceeded", "session_time_limit_exceeded"};
    bool error = type.find("error") != std::string::npos;
    for (auto e : kErrors) error = error || type == e;
    if (!error) return std::nullopt;
    // The narrowest detail wins: the "error" member, then "message", then the whole message.
    const json::Value* detail = &message;
    if (message.is_object()) {
        if (auto it = message.find("error"); it != message.end()) detail = &*it;
        else if (auto m = message.find("message"); m != message.end()) detail = &*m;
    }
    return "ElevenLabs " + type + ": " + json::write_value(*detail);
}

std::optional<std::string> read_soniox_error(const json::Value& message) {
    if (!message.is_object()) return std::nullopt;
    auto code = message.find("error_code");
    // A null code counts as no error, the same as a missing one.
    if (code == message.end() || code->is_null()) return std::nullopt;
    std::string text;
    if (auto m = message.find("error_message"); m != message.end() && m->is_string()) text = m->get<std::string>();
    return "Soniox " + json::write_value(*code) + ": " + text;
}

json::Value default_key_terms(const std::vector<std::string>& terms) {
    std::vector<std::string> list{"Mivo", "мив"};
    for (const auto& term : terms) {
        // The two built-in terms count toward the 40, so at most 38 of the caller's get in.
        if (list.size() >= 40) break;
        auto t = trim_white(term);
        if (t.empty() || char_count(t) > 40) continue;
        bool seen = false;
        // The comparison is exact: " Mivo " is dropped once trimmed, while "mivo" is kept.
        for (const auto& have : list) seen = seen || have == t;
        if (!seen) list.emplace_back(t);
    }
    json::Value out = json::Value::object();
    out["terms"] = list;
    return out;
}

std::string base_language(std::string_view code) {
    // Without a "-", find gives npos and the whole code is taken; "pt-BR" becomes "pt".
    std::string out(code.substr(0, code.find('-')));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

json::Value language_identification_param(std::string_view language) {
    json::Value out = json::Value::object();
    if (language == "auto") out["enable_language_identification"] = true;
    else out["language_hints"] = json::Value::array({base_language(language)});
    return out;
}

std::optional<std::string> early_text_preview(std::string_view final_text, std::string_view partial) {
    std::string joined(final_text);
    joined += partial;
    auto t = trim_white_start(joined);
    if (t.empty() || char_count(t) > 40) return std::nullopt;
    // The view points into the local joined text, so a copy is returned. Trailing white space is
    // kept and counts toward the 40.
    return std::string(t);
}

void count_language(LanguageTally& tally, std::string_view language) {
    for (auto& [lang, count] : tally) {
        if (lang == language) {
            ++count;
            return;
        }
    }
    tally.emplace_back(std::string(language), 1);
}

std::optional<std::string> most_counted_language(const LanguageTally& tally) {
    const std::pair<std::string, std::uint64_t>* best = nullptr;
    for (const auto& e : tally)
        if (!best || e.second > best->second) best = &e;
    if (!best) return std::nullopt;
    return best->first;
}

}  // namespace mivo::dictation
