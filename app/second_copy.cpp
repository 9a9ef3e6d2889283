/*
 * Brings the running copy forward on a repeated launch, then passes on its links.
 */
#include "app/second_copy.hpp"

#include "app/launch_links.hpp"
#include "app/quit_path.hpp"
#include "app/tray_after_update_marker.hpp"

namespace mivo::app {

void on_second_copy(shell::App& app, const shell::Launch& launch) {
    // Without a managed QuitPath, the free function deletes the marker instead.
    if (auto* quit = app.try_state<QuitPath>())
        quit->delete_marker();
    else
        delete_come_back_marker();
    show_main_window(app);
    emit_early_event(app, kSecondCopyEvent, std::string());
    take_launch_link(app, launch.args);
}

}  // namespace mivo::app
