/*
 * Reads pill card events; both event readers go through read_pressed, and differ in whether a
 * parse error is reported or dropped.
 */
#include "core/records/pill_press.hpp"

namespace mivo::records {

Result<Pressed> read_pressed(std::string_view payload) { return json::read_text<Pressed>(payload); }

CopyAsk read_copy_ask(std::string_view payload) {
    auto pressed = read_pressed(payload);
    if (!pressed) return CopyAsk{std::nullopt, std::nullopt, "pill-copy payload: " + pressed.error()};
    // The test is for presence, so a present but empty text passes.
    if (!pressed->text) return CopyAsk{std::move(pressed->id), std::nullopt, "pill-copy carried no text"};
    return CopyAsk{std::move(pressed->id), std::move(pressed->text), std::nullopt};
}

// An unreadable payload and a missing id look the same to the caller.
std::optional<std::string> read_closed_id(std::string_view payload) {
    auto pressed = read_pressed(payload);
    if (!pressed) return std::nullopt;
    return std::move(pressed->id);
}

}  // namespace mivo::records
