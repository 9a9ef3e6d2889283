// The payload of the pill card's events "mivo://pill-copy" (the user asks for the text to be
// copied) and "mivo://pill-card-closed": the card's history id and its text, both optional. Native
// listeners read it from the event's payload text.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json/record.hpp"
#include "core/runtime/result.hpp"

namespace mivo::records {

struct Pressed {
    std::optional<std::string> id;
    std::optional<std::string> text;
};

// Object form: both keys may be missing. Array form: up to two elements, `id` first.
inline const auto& record_info(const Pressed*) {
    using namespace mivo::json;
    static const auto info = record<Pressed>("Pressed", field("id", &Pressed::id).or_default(std::nullopt),
                                             field("text", &Pressed::text).or_default(std::nullopt));
    return info;
}

Result<Pressed> read_pressed(std::string_view payload);

// What a "mivo://pill-copy" payload asks for: the text to copy with the card's id, or the reason
// why nothing can be copied ("pill-copy payload: ..." with no id when the payload cannot be read,
// "pill-copy carried no text" with the id when it has no text).
struct CopyAsk {
    std::optional<std::string> id;
    std::optional<std::string> text;     // present exactly when there is something to copy
    std::optional<std::string> failure;  // present exactly when the copy failed already
};
CopyAsk read_copy_ask(std::string_view payload);

// The card id of a "mivo://pill-card-closed" payload; none when the payload cannot be read.
std::optional<std::string> read_closed_id(std::string_view payload);

}  // namespace mivo::records
