// What the pages measured about one dictation, handed in with `dictation_settled` as the argument
// "measured". The program does not interpret the values: it checks their kinds, stores them in the
// journal's measured record and hands them back unchanged in the entries of `dictation_unsent`,
// where the four members stand at the top level of the enclosing object (never as an object).
// `reason`, why a dictation that gave no text failed (a word of the pages'), is kept in the
// measured record too and listed with the dictation's history row; it is not sent.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/command_arg.hpp"
#include "core/json/record.hpp"
#include "core/runtime/result.hpp"

namespace mivo::records {

struct Measured {
    std::optional<std::uint64_t> wait_ms;
    std::optional<std::string> cleanup;
    std::optional<std::string> tripped;
    std::optional<std::string> outcome;
    std::optional<std::string> reason;

    friend bool operator==(const Measured&, const Measured&) = default;
};

// Every field is absent for a missing key, in the object form and at the end of the array form.
inline const auto& record_info(const Measured*) {
    using namespace mivo::json;
    static const auto info = record<Measured>("Measured", field("waitMs", &Measured::wait_ms).or_default(std::nullopt),
                                              field("cleanup", &Measured::cleanup).or_default(std::nullopt),
                                              field("tripped", &Measured::tripped).or_default(std::nullopt),
                                              field("outcome", &Measured::outcome).or_default(std::nullopt),
                                              field("reason", &Measured::reason).or_default(std::nullopt));
    return info;
}

inline Result<Measured> read_measured(const json::Value& v) { return json::read_value<Measured>(v); }

// Whether a text may stand as a failure reason: 1 to 32 lower-case letters, digits and hyphens.
inline bool is_failure_reason_word(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// The argument "measured" of `dictation_settled` (required).
inline Result<Measured> read_command_arg_measured(const json::CallArgs& args) {
    return json::read_command_arg<Measured>("dictation_settled", "measured", args);
}

}  // namespace mivo::records
