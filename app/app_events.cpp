/*
 * Passes events and the raising of the main window on to the bound application, if there is one.
 * Emitters hold the lock shared for the whole call, so several threads may emit at once. Binding
 * takes it exclusively, so it returns only when no call is still using the old pointer.
 */
#include "app/app_events.hpp"

#include <mutex>

#include "app/launch_links.hpp"

namespace mivo::app {

void AppEvents::bind(shell::App* app) {
    std::unique_lock g(lock_);
    app_ = app;
}

void AppEvents::emit_text(std::string_view event, std::string_view payload_json) const {
    std::shared_lock g(lock_);
    if (app_) (void)app_->emit_text(event, payload_json);
}

void AppEvents::emit(std::string_view event, nlohmann::json payload) const {
    std::shared_lock g(lock_);
    if (app_) (void)app_->emit(event, std::move(payload));
}

void AppEvents::emit_to(std::string_view window, std::string_view event, nlohmann::json payload) const {
    std::shared_lock g(lock_);
    if (app_) (void)app_->emit_to(window, event, std::move(payload));
}

void AppEvents::show_main_window() const {
    std::shared_lock g(lock_);
    if (app_) app::show_main_window(*app_);
}

std::function<void(std::string_view, nlohmann::json)> value_events(std::shared_ptr<AppEvents> events) {
    // The captured shared_ptr keeps the AppEvents alive as long as a copy of the returned function
    // exists.
    return [events](std::string_view event, nlohmann::json payload) { events->emit(event, std::move(payload)); };
}

std::function<void(std::string_view, std::string_view)> text_events(std::shared_ptr<AppEvents> events) {
    return [events](std::string_view event, std::string_view payload) { events->emit_text(event, payload); };
}

}  // namespace mivo::app
