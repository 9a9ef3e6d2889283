// Answers of the dictation commands, written once at the end of a successful call: `Mics`
// (`dictate_mics`), `WindowWords` (`dictation_window_words`), `BeforeCursor`
// (`dictation_before_cursor`), `Delivered` (`dictation_deliver`), `Forgotten` (`dictation_forget`)
// and `UnsentAnswer` (`dictation_unsent`). No key of these answers is ever left out.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/record.hpp"
#include "core/records/dictation_journal.hpp"

namespace mivo::records {

// A duration on the wall clock: the later reading minus the earlier, each in milliseconds since the
// Unix epoch (0 before 1970), and 0 when the later reading is the smaller.
constexpr std::uint64_t wall_ms_between(std::int64_t earlier, std::int64_t later) {
    const std::uint64_t a = event_ms(earlier);
    const std::uint64_t b = event_ms(later);
    return b > a ? b - a : 0;
}

// ---- dictate_mics ----
struct Mics {
    std::optional<std::string> default_;  // the default input's name as the library reports it
    std::vector<std::string> devices;
};

// The `devices` entries for input devices listed in this order (absent: the name cannot be read, "?").
// A name that several devices share becomes "{name} ({place} of {count})" for each of them.
std::vector<std::string> mic_entries(const std::vector<std::optional<std::string>>& names);

// ---- dictation_window_words ----
struct WindowWords {
    std::optional<std::vector<std::string>> words;  // null when the window cannot be read
    std::uint64_t ms = 0;
    std::uint64_t nodes = 0;  // 0 when `words` is null
    bool cut = false;         // false when `words` is null
};

// ---- dictation_before_cursor ----
struct BeforeCursor {
    std::optional<std::string> text;
    std::uint64_t ms = 0;
};

// ---- dictation_deliver ----
enum class DeliveredOutcome { Pasted, Card };
// FieldPaste: into a field known before the keys; ProvedPaste: into a window whose focus could not
// be read, counted only when its own program asked for the text after the keys; None: no target.
enum class DeliveryMethod { FieldPaste, ProvedPaste, None };

struct Delivered {
    std::string id;
    DeliveredOutcome outcome = DeliveredOutcome::Card;
    std::uint64_t wait_ms = 0;
    std::uint64_t target_ms = 0;
    std::optional<std::uint64_t> paste_ms;  // present exactly when `method` is not None
    std::optional<std::string> app;
    std::optional<std::string> role;  // null exactly when `method` is None
    std::optional<std::string> why;   // null when the text was pasted
    DeliveryMethod method = DeliveryMethod::None;
    bool not_allowed = false;  // this program never refuses a delivery for want of a permission
    std::optional<std::string> history_error;
};

// ---- dictation_forget ----
struct Forgotten {
    std::uint64_t lines = 0;
    bool audio = false;
};

// ---- dictation_unsent ----
struct UnsentAnswer {
    std::vector<UnsentEntry> unsent;
    std::vector<DeleteEntry> deletes;
    std::optional<std::uint64_t> next_due_ms;
};

std::string write_mics_answer(Mics mics);
std::string write_window_words_answer(WindowWords words);
std::string write_before_cursor_answer(BeforeCursor before);
std::string write_delivery_measure(Delivered delivered);
std::string write_forget_answer(Forgotten forgotten);
std::string write_unsent_answer(UnsentAnswer answer);

// ---- declarations ----
inline const auto& record_info(const Mics*) {
    using namespace mivo::json;
    static const auto info =
        record<Mics>("Mics", field("default", &Mics::default_), field("devices", &Mics::devices));
    return info;
}

inline const auto& record_info(const WindowWords*) {
    using namespace mivo::json;
    static const auto info =
        record<WindowWords>("WindowWords", field("words", &WindowWords::words), field("ms", &WindowWords::ms),
                            field("nodes", &WindowWords::nodes), field("cut", &WindowWords::cut));
    return info;
}

inline const auto& record_info(const BeforeCursor*) {
    using namespace mivo::json;
    static const auto info = record<BeforeCursor>("BeforeCursor", field("text", &BeforeCursor::text),
                                                  field("ms", &BeforeCursor::ms));
    return info;
}

inline const auto& record_info(const Delivered*) {
    using namespace mivo::json;
    static const auto info = record<Delivered>(
        "Delivered", field("id", &Delivered::id), field("outcome", &Delivered::outcome),
        field("waitMs", &Delivered::wait_ms), field("targetMs", &Delivered::target_ms),
        field("pasteMs", &Delivered::paste_ms), field("app", &Delivered::app), field("role", &Delivered::role),
        field("why", &Delivered::why), field("method", &Delivered::method),
        field("notAllowed", &Delivered::not_allowed), field("historyError", &Delivered::history_error));
    return info;
}

inline const auto& record_info(const Forgotten*) {
    using namespace mivo::json;
    static const auto info =
        record<Forgotten>("Forgotten", field("lines", &Forgotten::lines), field("audio", &Forgotten::audio));
    return info;
}

inline const auto& record_info(const UnsentAnswer*) {
    using namespace mivo::json;
    static const auto info =
        record<UnsentAnswer>("UnsentAnswer", field("unsent", &UnsentAnswer::unsent),
                             field("deletes", &UnsentAnswer::deletes), field("nextDueMs", &UnsentAnswer::next_due_ms));
    return info;
}

}  // namespace mivo::records

template <>
struct mivo::json::ChoiceNames<mivo::records::DeliveredOutcome> {
    using E = mivo::records::DeliveredOutcome;
    static constexpr std::string_view name = "DeliveredOutcome";
    static constexpr std::array<std::pair<E, std::string_view>, 2> values{{{E::Pasted, "pasted"}, {E::Card, "card"}}};
};

template <>
struct mivo::json::ChoiceNames<mivo::records::DeliveryMethod> {
    using E = mivo::records::DeliveryMethod;
    static constexpr std::string_view name = "DeliveryMethod";
    static constexpr std::array<std::pair<E, std::string_view>, 3> values{
        {{E::FieldPaste, "field_paste"}, {E::ProvedPaste, "proved_paste"}, {E::None, "none"}}};
};
