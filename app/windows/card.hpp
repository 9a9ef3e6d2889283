// The call card: a small frameless window in the top-right corner of the work area under the
// pointer that offers to record a meeting. At most one card is recorded at a time; a new card's
// window is built before the old one is closed. Labels are "card-" and a process-wide number that
// a failed build uses up too.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell/app.hpp"
#include "core/records/window_answers.hpp"

namespace mivo::app::windows {

inline constexpr std::string_view kCardEvent = "mivo://card";

struct CallCard {
    std::string id;
    std::string title;
    std::string app_name;
    std::string label;
};

shell::WindowConfig card_window_config(std::string label, double x, double y);

// Sends a close request to the window of that label (the same as a user's close); nothing when
// there is none; a refused request is dropped.
void close_window_by_label(shell::App& app, std::string_view label);

class CardDesk {
public:
    // show_call_card: whether the new card's window was built.
    bool show(shell::App& app, std::string id, std::string title, std::string app_name);
    // hide_call_card.
    void hide(shell::App& app, std::string_view id);
    // card_answer.
    void answer(shell::App& app, std::string_view action, std::string_view id);
    // card_subject for the calling window.
    std::optional<records::CardSubject> subject(std::string_view window) const;
    // card_height on the calling window, whichever window that is (no lock).
    static void fit_height(shell::App& app, const std::string& window, double height);

    std::optional<CallCard> current() const;

private:
    mutable std::mutex lock_;  // the card lock
    std::optional<CallCard> slot_;
    std::atomic<std::uint64_t> next_{0};
};

}  // namespace mivo::app::windows
