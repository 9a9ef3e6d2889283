/*
 * Keeps one slot for the current call card and ties it to its window by label. Showing a card
 * builds the window and fills the slot, the window's texts are then looked up by that label, and
 * hiding or answering empties the slot and closes the window. Requests that carry an id other than
 * the current card's are ignored, so a late answer to a replaced card does nothing.
 */
#include "app/windows/card.hpp"

#include "app/launch_links.hpp"
#include "app/windows/geometry.hpp"
#include "app/windows/pill.hpp"

namespace mivo::app::windows {

shell::WindowConfig card_window_config(std::string label, double x, double y) {
    shell::WindowConfig c;
    c.label = std::move(label);
    c.page = "card.html";
    c.title = std::string(kWindowTitle);
    c.inner_size = shell::LogicalSize{kCardWidth, kCardStartHeight};
    c.position = shell::LogicalPosition{x, y};
    c.resizable = false;
    c.decorations = false;
    c.shadow = false;
    c.transparent = true;
    c.always_on_top = true;
    c.focused = false;
    c.visible_on_all_workspaces = true;
    c.skip_taskbar = true;
    c.accept_first_mouse = true;
    return c;
}

void close_window_by_label(shell::App& app, std::string_view label) {
    if (auto w = app.window(label)) (void)w->close();
}

// The lock is held over the build, so a subject call from another thread waits until the slot
// holds the new card instead of finding it empty.
bool CardDesk::show(shell::App& app, std::string id, std::string title, std::string app_name) {
    std::lock_guard lk(lock_);
    std::optional<CallCard> old = std::exchange(slot_, std::nullopt);
    std::string label = "card-" + std::to_string(next_.fetch_add(1));
    auto place = card_position(app).value_or(Placement{});
    auto built = app.build_window(card_window_config(label, place.x, place.y));
    if (!built) {
        // The earlier card's window is still open, so its entry goes back and it can still be
        // answered.
        slot_ = std::move(old);
        return false;
    }
    slot_ = CallCard{std::move(id), std::move(title), std::move(app_name), std::move(label)};
    if (old) close_window_by_label(app, old->label);
    return true;
}

void CardDesk::hide(shell::App& app, std::string_view id) {
    std::lock_guard lk(lock_);
    if (!slot_ || slot_->id != id) return;
    CallCard card = std::move(*slot_);
    slot_.reset();
    close_window_by_label(app, card.label);
}

void CardDesk::answer(shell::App& app, std::string_view action, std::string_view id) {
    // Moved out of the slot so that the lock is released before the main window is shown and the
    // event sent. A second answer with the same id finds the slot empty, so the choice is sent
    // once.
    CallCard card;
    {
        std::lock_guard lk(lock_);
        if (!slot_ || slot_->id != id) return;
        card = std::move(*slot_);
        slot_.reset();
        close_window_by_label(app, card.label);
    }
    if (action == "open" || action == "record") show_main_window(app);
    (void)app.emit_text_to("main", kCardEvent, records::write_card_choice({card.id, std::string(action), card.app_name}));
}

std::optional<records::CardSubject> CardDesk::subject(std::string_view window) const {
    std::lock_guard lk(lock_);
    if (!slot_ || slot_->label != window) return std::nullopt;
    return records::CardSubject{slot_->id, slot_->title, slot_->app_name};
}

void CardDesk::fit_height(shell::App& app, const std::string& window, double height) {
    double h = clamp_card_height(height);
    shell::Window w(app, window);
    auto scale = w.scale_factor();
    // An unknown or non-positive scale counts as 1. A height of 1000 is first clamped to 640; at
    // scale 2 the window becomes 808 x 1280 physical pixels.
    double s = scale && *scale > 0 ? *scale : 1.0;
    (void)w.set_size(physical_size(kCardWidth, h, s));
}

std::optional<CallCard> CardDesk::current() const {
    std::lock_guard lk(lock_);
    return slot_;
}

}  // namespace mivo::app::windows
