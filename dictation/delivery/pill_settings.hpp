// The pill's language and microphone events ("mivo://pill-language", "mivo://pill-mic"), read from
// their payloads.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace mivo::dictation {

// The language of a "mivo://pill-language" payload ({"code": ...}), when it is one the pill offers.
std::optional<std::string> read_language_code(std::string_view payload);

// The microphone of a "mivo://pill-mic" payload ({"name": ...}).
struct MicChoice {
    enum class Kind { refused, system_default, named };
    Kind kind = Kind::refused;
    std::string name;  // for `named`, as sent
    friend bool operator==(const MicChoice&, const MicChoice&) = default;
};
MicChoice read_mic_name(std::string_view payload);

}  // namespace mivo::dictation
