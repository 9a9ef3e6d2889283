// The program's spine: the entry function with its two modes, and run, which makes the application
// context on its own 8 MiB thread, keeps one copy per session, registers the plugins and managed
// states in order, installs the dispatcher, the setup step and the window-event handler, builds the
// application and runs its event loop.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/plugin/capture_commands.hpp"
#include "platform/audio/audio.hpp"
#include "platform/shell/app_builder.hpp"
#include "platform/shell/command_table.hpp"
#include "app/desktop_surface.hpp"
#include "app/updater/updater.hpp"
#include "app/context/policy/app_context.hpp"
#include "core/runtime/clock.hpp"

namespace mivo::app {

// Exit codes at start.
inline constexpr int kExitContextFailed = 101;
inline constexpr int kExitBuildFailed = 101;

// The two facilities registered after the capture: "dialog", a bare plugin (the file panels are the
// windows' own commands), and "window-state", which puts the main window back where it was. Neither
// takes a command: the gate grants theirs to no window.
struct PluginSlots {
    std::function<shell::Plugin()> dialog;
    std::function<shell::Plugin()> window_state;
};

// One registration point per subsystem: each adds the bodies of its commands.
using CommandRegistration = std::function<Status(shell::CommandRegistry&)>;
// What the registrations take from the plugins built before them.
struct RegistrationParts {
    // Whether all-day capture still owns a local file; none: it owns nothing.
    std::function<bool(const std::filesystem::path&)> all_day_owns;
    // What the capture commands work on (the capture plugin's states); none: they have no body.
    capture::plugin::CaptureCommandParts capture;
    // What the updater's commands work on; none: an updater without a feed (its check says so).
    std::shared_ptr<updater::Updater> updater;
};
std::vector<CommandRegistration> command_registrations(const RegistrationParts& parts = {});

// The window-event handler: a close request of "main" only hides it (the program lives on).
void on_main_window_event(shell::App& app, const shell::Window& window, shell::WindowEvent& event);

// What run builds from, replaceable for tests.
struct RunHooks {
    // Default: the program's own context from the embedded UI files.
    std::function<Result<context::AppContext>()> make_context;
    Clock* clock = nullptr;  // the single-copy wait's clock; default: the system clock
    // Default: the browser shell (MIVO_SHELL picks among the built shells).
    std::function<std::shared_ptr<shell::Backend>(const std::string& identifier)> make_backend;
    // Chooses the device layers: installs the keys' and answers the audio layer, which run hands to
    // the capture, the dictation engine and the windows. Run calls it once this copy is the one that
    // runs on, so a later copy that only hands its launch over touches no sound server. None (or no
    // audio layer answered): the keys' layer installed before stays, and every audio device call
    // fails.
    std::function<std::shared_ptr<audio::Backend>()> choose_platform;
};

// The process entry: args are argv (program first). Answers the process's exit code.
int app_main(const std::vector<std::string>& args);
int run(const std::vector<std::string>& args, const RunHooks& hooks = {});

}  // namespace mivo::app
