/*
 * Turns the pill's raw JSON events into checked choices; malformed JSON, a non-object or a wrong
 * type gives the refused answer instead of an error.
 */
#include "dictation/delivery/pill_settings.hpp"

#include "core/json/text_reader.hpp"
#include "dictation/delivery/journal_folds.hpp"

namespace mivo::dictation {

std::optional<std::string> read_language_code(std::string_view payload) {
    json::Value v;
    std::string error;
    if (!json::parse_value_text(payload, v, error) || !v.is_object()) return std::nullopt;
    auto it = v.find("code");
    if (it == v.end() || !it->is_string()) return std::nullopt;
    const auto& code = it->get_ref<const std::string&>();
    // The match is exact, so "EN" or "en-US" gives none.
    for (std::string_view known : {"auto", "bg", "en", "de", "es", "fr", "it", "hu", "pl"})
        if (code == known) return code;
    return std::nullopt;
}

MicChoice read_mic_name(std::string_view payload) {
    json::Value v;
    std::string error;
    if (!json::parse_value_text(payload, v, error) || !v.is_object()) return {};
    auto it = v.find("name");
    if (it == v.end()) return {};
    // An explicit null picks the system default, while a missing key is refused.
    if (it->is_null()) return {MicChoice::Kind::system_default, {}};
    if (!it->is_string()) return {};
    const auto& name = it->get_ref<const std::string&>();
    // A blank name is refused; any other keeps its outer spaces.
    if (trim_unicode_space(name).empty()) return {};
    return {MicChoice::Kind::named, name};
}

}  // namespace mivo::dictation
