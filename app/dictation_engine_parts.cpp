#include "app/dictation_engine_parts.hpp"

#include "app/quit_path.hpp"
#include "app/windows/desk.hpp"
#include "app/windows/windows_desktop.hpp"
#include "dictation/triggers/commands.hpp"

namespace mivo::app {

dictation::EngineParts dictation_engine_parts() {
    dictation::EngineParts parts = dictation::triggers::engine_parts();
    parts.capture_active = [](shell::App& app) {
        const auto* desk = app.try_state<windows::Desk>();
        return desk && desk->recording();
    };
    parts.play_cue = [](shell::App& app, dictation::Cue cue) {
        windows::play_cue_sound(app, static_cast<std::uint8_t>(cue));
    };
    parts.update_installing = [](shell::App& app) {
        const auto* quit = app.try_state<QuitPath>();
        return quit && quit->flags.idle_install_pending.load();
    };
    return parts;
}

}  // namespace mivo::app
