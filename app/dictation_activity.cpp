/*
 * Answers the quit path by asking the engine slot's dictate part afresh on each call; the app
 * argument goes unused.
 */
#include "app/dictation_activity.hpp"

namespace mivo::app {

std::uint64_t EngineActivity::presses_in_flight(shell::App&) { return engine_->get().dictate->presses_in_flight(); }

bool EngineActivity::dictation_current(shell::App&) { return engine_->get().dictate->press_held(); }

std::int64_t EngineActivity::last_dictation_ms(shell::App&) {
    return static_cast<std::int64_t>(engine_->get().dictate->last_release_ms());
}

}  // namespace mivo::app
