/*
 * Holds start-up events by name until a page first takes that name, and turns launch links and
 * second launches into such events. Producers go through emit_early_event, which either leaves the
 * payload in Early or emits it; early_take drains what was held and switches the name over to
 * direct emission.
 */
#include "app/early.hpp"

#include <filesystem>

#include "app/come_back_marker.hpp"
#include "app/quit_path.hpp"

namespace mivo::app {

bool Early::hold_or_release(std::string_view name, std::string payload) {
    std::lock_guard lk(lock_);
    if (wanted_.contains(std::string(name))) return true;
    if (held_.size() >= kEarlyHoldLimit) return false;
    held_.emplace_back(std::string(name), std::move(payload));
    return false;
}

std::vector<std::string> Early::take(std::string_view name) {
    // Marking the name and draining the list under one lock leaves no gap in which an event could
    // be held after its page has looked. Other names keep their order, and the slots taken here
    // become free for them.
    std::lock_guard lk(lock_);
    wanted_.insert(std::string(name));
    std::vector<std::string> out;
    std::vector<std::pair<std::string, std::string>> kept;
    kept.reserve(held_.size());
    for (auto& entry : held_) {
        if (entry.first == name)
            out.push_back(std::move(entry.second));
        else
            kept.push_back(std::move(entry));
    }
    held_ = std::move(kept);
    return out;
}

std::size_t Early::held_count() const {
    std::lock_guard lk(lock_);
    return held_.size();
}

void emit_early_event(shell::App& app, std::string_view name, std::string payload) {
    auto* early = app.try_state<Early>();
    if (!early) return;
    std::string copy = payload;
    // The emit runs after hold_or_release has let go of the lock, so a listener may call
    // early_take from within it.
    if (early->hold_or_release(name, std::move(payload))) (void)app.emit(name, nlohmann::json(std::move(copy)));
}

std::vector<std::string> early_take(shell::App& app, std::string_view name) {
    return app.state<Early>().take(name);
}

bool is_launch_link(std::string_view text) {
    if (text.size() < 6) return false;
    unsigned char fifth = static_cast<unsigned char>(text[5]);
    // A byte from 0x80 to 0xBF continues a UTF-8 character, so the cut after the colon would fall
    // inside one. "MIVO:x" passes, while "mivo:" alone is one byte too short.
    if (fifth >= 0x80 && fifth <= 0xBF) return false;
    static constexpr std::string_view scheme = "mivo:";
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

void show_main_window(shell::App& app) {
    auto w = app.window("main");
    if (!w) return;
    (void)w->show();
    (void)w->unminimize();
    (void)w->focus();
}

void take_launch_link(shell::App& app, const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (!is_launch_link(arg)) continue;
        show_main_window(app);
        emit_early_event(app, kOpenedEvent, arg);
    }
}

void on_second_copy(shell::App& app, const shell::Launch& launch) {
    if (auto* quit = app.try_state<QuitPath>())
        quit->delete_marker();
    else
        delete_come_back_marker();
    show_main_window(app);
    // The second-copy event goes out before the links, so links of the same launch cannot take the
    // last free slot from it.
    emit_early_event(app, kSecondCopyEvent, std::string());
    for (const auto& arg : launch.args) {
        if (!is_launch_link(arg)) continue;
        show_main_window(app);
        emit_early_event(app, kOpenedEvent, arg);
    }
}

}  // namespace mivo::app
