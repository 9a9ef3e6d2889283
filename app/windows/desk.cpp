/*
 * Fills in defaults for parts the desk was built without, and bundles the ones the tray needs.
 */
#include "app/windows/desk.hpp"

#include "core/runtime/data_dir.hpp"

namespace mivo::app::windows {

// Member order matters: clock_ is declared before pill and place, which take a reference to it,
// and parts_ comes last, so parts is still intact when save_place is read from it.
Desk::Desk(DeskParts parts)
    : clock_(parts.clock ? parts.clock : &system_clock()),
      pill(*clock_),
      place(*clock_, parts.save_place ? parts.save_place
                                      : WindowPlace::Saver([store = WindowStateStore::in_data_folder()](shell::App& app) {
                                            return store.save(app);
                                        })),
      parts_(std::move(parts)) {
    if (!parts_.probe_fetch) parts_.probe_fetch = updater::fetch_once;
    if (!parts_.mic.listen) parts_.mic = capture::audio::system_mic_probe(mivo::audio::no_backend());
    if (!parts_.imports.clock) parts_.imports.clock = clock_;
}

std::string Desk::no_panel_text(std::string_view which) const {
    return std::string(which) + " could not be waited on: " + parts_.no_panels;
}

Result<std::filesystem::path> Desk::data_folder() const {
    return parts_.data_folder ? parts_.data_folder() : data_dir();
}

// Every result shares the same tray_shown_, while the tray is a plain pointer that the desk's
// parts keep alive.
TrayParts Desk::tray_parts() const {
    return TrayParts{parts_.tray.get(), parts_.icon, parts_.halt_recording, parts_.recording_runs,
                     parts_.watch_recording, parts_.halves_down, tray_shown_};
}

}  // namespace mivo::app::windows
