/*
 * Answers the pill card's reports: a JSON payload is read into an optional id and text, the copy
 * goes to the clipboard, and the outcome is passed on through one dictation_after call on every
 * path.
 */
#include "dictation/delivery/pill_card.hpp"

namespace mivo::dictation {
namespace {

struct PillCopy {
    std::optional<std::string> id;
    std::optional<std::string> text;
};

// Missing keys and null are none; anything else must be a text.
Result<PillCopy> read_pill_copy(const json::Value& payload) {
    if (!payload.is_object()) return fail(std::string("expected an object, found ") + payload.type_name());
    PillCopy out;
    // One loop checks both keys the same way. The first wrong type fails the whole payload, so a
    // good id beside a numeric text is lost and the failure is reported without it.
    for (auto [key, slot] : {std::pair{"id", &out.id}, std::pair{"text", &out.text}}) {
        auto it = payload.find(key);
        if (it == payload.end() || it->is_null()) continue;
        if (!it->is_string()) return fail(std::string("\"") + key + "\" is not a text");
        *slot = it->get<std::string>();
    }
    return out;
}

}  // namespace

void on_pill_copy(DeliveryHost& host, const Emit& emit, const json::Value& payload) {
    auto card = read_pill_copy(payload);
    if (!card) return dictation_after(host, emit, "copy-failed", std::nullopt, "pill-copy payload: " + card.error());
    // Only a missing or null text stops here; an empty string goes on to the clipboard.
    if (!card->text) return dictation_after(host, emit, "copy-failed", card->id, std::string("pill-copy carried no text"));
    if (set_clipboard_private(*host.clipboard, *card->text, false))
        return dictation_after(host, emit, "copied", card->id, std::nullopt);
    dictation_after(host, emit, "copy-failed", card->id, std::string("the clipboard refused the copy"));
}

void on_pill_close(DeliveryHost& host, const Emit& emit, const json::Value& payload) {
    auto card = read_pill_copy(payload);
    // An unreadable payload still reports the close, just without an id.
    dictation_after(host, emit, "closed", card ? card->id : std::nullopt, std::nullopt);
}

}  // namespace mivo::dictation
