#include "app/dictation_activity.hpp"

#include "dictation/engine/commands.hpp"

namespace mivo::app {

std::uint64_t EngineActivity::presses_in_flight(shell::App& app) {
    return dictation::dictation_engine(app).dictate->presses_in_flight();
}

bool EngineActivity::dictation_current(shell::App& app) { return dictation::dictation_engine(app).dictate->press_held(); }

std::int64_t EngineActivity::last_dictation_ms(shell::App& app) {
    return static_cast<std::int64_t>(dictation::dictation_engine(app).dictate->last_release_ms());
}

}  // namespace mivo::app
