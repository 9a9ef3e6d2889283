// The setup step, run once on the event loop after the windows of the configuration exist: makes
// sure this copy is the one the single-instance facility serves, grants the main window the updater,
// builds the tray, comes back hidden after an idle update install, wires the pill, lets the main page
// use the microphone, registers the "mivo:" scheme and hands the launch links to the pages.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/app.hpp"
#include "app/desktop_surface.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"

namespace mivo::app {

struct SetupParts {
    // Whether this process serves the single-instance facility (no facility: true).
    std::function<bool()> owns_single_instance;
    Clock* clock = nullptr;  // default: the system clock
    std::string version;     // the running version, compared with the come-back marker
    std::function<void()> register_url_scheme;  // default: nothing
    std::vector<std::string> launch_args;        // without the program's own path
    std::shared_ptr<DesktopSurface> desktop;     // default: PlainDesktop
    // The come-back test; default: came_back_after_update on the data folder's marker.
    std::function<bool(const Clock&, std::string_view)> came_back;
};

Status setup_app(shell::App& app, const SetupParts& parts);

}  // namespace mivo::app
