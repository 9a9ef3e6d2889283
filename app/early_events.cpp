/*
 * Keeps early events in one bounded list shared by all names, beside the set of names already
 * asked for. A name enters that set on its first take, and nothing here removes it, so its later
 * events bypass the list.
 */
#include "app/early_events.hpp"

namespace mivo::app {

bool Early::hold_or_release(std::string_view name, std::string payload) {
    std::lock_guard lk(lock_);
    if (wanted_.contains(std::string(name))) return true;
    // The limit counts all names together: eight held events of one name leave no room for another
    // until a take frees slots.
    if (held_.size() >= kEarlyHoldLimit) return false;
    held_.emplace_back(std::string(name), std::move(payload));
    return false;
}

std::vector<std::string> Early::take(std::string_view name) {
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
    // Copied first because hold_or_release consumes the payload even when it answers that the
    // caller must emit.
    std::string copy = payload;
    if (early->hold_or_release(name, std::move(payload))) (void)app.emit(name, nlohmann::json(std::move(copy)));
}

std::vector<std::string> early_take(shell::App& app, std::string_view name) {
    return app.state<Early>().take(name);
}

}  // namespace mivo::app
