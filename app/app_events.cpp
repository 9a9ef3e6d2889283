#include "app/app_events.hpp"

#include <mutex>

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

std::function<void(std::string_view, nlohmann::json)> value_events(std::shared_ptr<AppEvents> events) {
    return [events](std::string_view event, nlohmann::json payload) { events->emit(event, std::move(payload)); };
}

std::function<void(std::string_view, std::string_view)> text_events(std::shared_ptr<AppEvents> events) {
    return [events](std::string_view event, std::string_view payload) { events->emit_text(event, payload); };
}

}  // namespace mivo::app
