// The application's events for the parts the program's start makes before the application is built
// (the dictation engine, the sign-in flows, ...): once bound to the built application, an event
// reaches every window's pages and the native listeners (or one window's pages), and the main window
// can be raised; before that, and once let go, nothing happens. The start lets it go before the
// application goes, after the parts that emit have stopped.
#pragma once
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/shell/app.hpp"
#include "service/client/service_env.hpp"

namespace mivo::app {

class AppEvents {
public:
    // `app` from now on (none: nobody); waits for an event under way to the application before.
    void bind(shell::App* app);
    // The payload as its JSON text (a record as its writer made it); dropped when nothing is bound or
    // the application refuses it.
    void emit_text(std::string_view event, std::string_view payload_json) const;
    void emit(std::string_view event, nlohmann::json payload) const;
    // To the pages of the window labelled `window` only; dropped as above, or when it has none.
    void emit_to(std::string_view window, std::string_view event, nlohmann::json payload) const;
    // The main window shown, unminimized and focused, made again if another program destroyed it.
    void show_main_window() const;

private:
    mutable std::shared_mutex lock_;
    shell::App* app_ = nullptr;
};

// The same as functions, for the parts that take their events as such: payloads as values, and as
// their JSON texts.
std::function<void(std::string_view event, nlohmann::json payload)> value_events(std::shared_ptr<AppEvents> events);
std::function<void(std::string_view event, std::string_view payload_json)> text_events(std::shared_ptr<AppEvents> events);

// The uploads' progress, told through the application's events.
class UploadEvents final : public service::EventSink {
public:
    explicit UploadEvents(std::shared_ptr<AppEvents> events) : events_(std::move(events)) {}
    void emit(std::string_view event, std::string payload_json) override { events_->emit_text(event, payload_json); }

private:
    std::shared_ptr<AppEvents> events_;
};

}  // namespace mivo::app
