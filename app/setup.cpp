#include "app/setup.hpp"

#include "app/tray_after_update_marker.hpp"
#include "app/launch_links.hpp"
#include "app/quit_path.hpp"
#include "app/context/policy/command_policy.hpp"

namespace mivo::app {

Status setup_app(shell::App& app, const SetupParts& parts) {
    Clock& clock = parts.clock ? *parts.clock : system_clock();
    // 1. A copy that no single-instance facility serves ends here.
    if (parts.owns_single_instance && !parts.owns_single_instance()) {
        if (auto* quit = app.try_state<QuitPath>())
            quit->delete_marker();
        else
            delete_come_back_marker();
        app.cleanup_before_exit();
        app.exit(0);
        return {};
    }
    // 2. The direct build updates itself: the main window may call the updater.
    if (auto st = app.add_capability(context::kDirectUpdaterCapability); !st) return st;
    // 3. The tray.
    std::shared_ptr<DesktopSurface> desktop = parts.desktop ? parts.desktop : std::make_shared<PlainDesktop>();
    if (auto st = desktop->build_tray(app); !st) return st;
    // 4. Back from an idle update install: stay in the tray.
    bool came_back = false;
    if (parts.came_back) {
        came_back = parts.came_back(clock, parts.version);
    } else if (auto* quit = app.try_state<QuitPath>()) {
        if (auto path = quit->marker_path()) came_back = came_back_after_update(*path, clock, parts.version);
    } else {
        came_back = came_back_after_update(clock, parts.version);
    }
    if (came_back) desktop->put_main_away(app);
    // 5. The pill's listeners.
    desktop->listen_pill_settings(app);
    desktop->listen_pill_card(app);
    // 6. The main page may use the microphone.
    desktop->allow_main_microphone(app);
    // 7. The "mivo:" scheme.
    if (parts.register_url_scheme) parts.register_url_scheme();
    // 8. Links among the launch arguments.
    take_launch_link(app, parts.launch_args);
    return {};
}

}  // namespace mivo::app
