// What the pages measured about one dictation, handed in with `dictation_settled` as the argument
// "measured". The program does not interpret the values: it checks their kinds, stores them in the
// journal's measured record and hands them back unchanged in the entries of `dictation_unsent`,
// where the four members stand at the top level of the enclosing object (never as an object).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json/command_arg.hpp"
#include "core/json/record.hpp"
#include "core/runtime/result.hpp"

namespace mivo::records {

struct Measured {
    std::optional<std::uint64_t> wait_ms;
    std::optional<std::string> cleanup;
    std::optional<std::string> tripped;
    std::optional<std::string> outcome;

    friend bool operator==(const Measured&, const Measured&) = default;
};

// Every field is absent for a missing key, in the object form and at the end of the array form.
inline const auto& record_info(const Measured*) {
    using namespace mivo::json;
    static const auto info = record<Measured>("Measured", field("waitMs", &Measured::wait_ms).or_default(std::nullopt),
                                              field("cleanup", &Measured::cleanup).or_default(std::nullopt),
                                              field("tripped", &Measured::tripped).or_default(std::nullopt),
                                              field("outcome", &Measured::outcome).or_default(std::nullopt));
    return info;
}

inline Result<Measured> read_measured(const json::Value& v) { return json::read_value<Measured>(v); }

// The argument "measured" of `dictation_settled` (required).
inline Result<Measured> read_command_arg_measured(const json::CallArgs& args) {
    return json::read_command_arg<Measured>("dictation_settled", "measured", args);
}

}  // namespace mivo::records
