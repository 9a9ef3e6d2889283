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
#include "platform/input/input.hpp"
#include "dictation/delivery/deliver.hpp"
#include "dictation/engine/commands.hpp"
#include "dictation/triggers/commands.hpp"
#include "platform/shell/app_builder.hpp"
#include "platform/shell/command_table.hpp"
#include "app/app_events.hpp"
#include "app/desktop_surface.hpp"
#include "app/signin_keeper.hpp"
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
    // The input layer the trigger keys' hooks go on; none: a simulated layer on which no key moves.
    std::shared_ptr<input::InputLayer> keys;
    // What dictated texts are delivered to; none: the one the environment gives over `keys`.
    std::shared_ptr<dictation::DeliveryHost> delivery;
    // Which sign-in waits for the browser, for a main page built meanwhile; none: one of their own.
    std::shared_ptr<SignInKeeper> sign_in_keeper;
    // The dictation engine and the triggers over it; none: an engine on no parts, and triggers on it
    // over `keys`.
    std::shared_ptr<dictation::EngineSlot> engine;
    std::shared_ptr<dictation::triggers::TriggerSlot> triggers;
    // The application's events, for the bodies that tell every window; none: they reach nobody.
    std::shared_ptr<AppEvents> events;
    // The program's end once an update is in place, bound once the application is built; none: the
    // program goes on after an install.
    std::shared_ptr<ProgramEnd> end;
};
std::vector<CommandRegistration> command_registrations(const RegistrationParts& parts = {});

// The window-event handler: a close request of "main" only hides it (the program lives on).
void on_main_window_event(shell::App& app, const shell::Window& window, shell::WindowEvent& event);

// What run builds from, replaceable for tests.
// The device layers the program's start chooses.
struct DeviceLayers {
    std::shared_ptr<audio::Backend> sound;
    std::shared_ptr<input::InputLayer> keys;
};

struct RunHooks {
    // Default: the program's own context from the embedded UI files.
    std::function<Result<context::AppContext>()> make_context;
    Clock* clock = nullptr;  // the single-copy wait's clock; default: the system clock
    // Default: the browser shell (MIVO_SHELL picks among the built shells).
    std::function<std::shared_ptr<shell::Backend>(const std::string& identifier)> make_backend;
    // Chooses the device layers, which run hands to their users: the audio layer to the capture, the
    // dictation engine and the windows, the input layer to the trigger keys and the delivery's paste
    // keys. Run calls it once this copy is the one that runs on, so a later copy that only hands its
    // launch over touches no sound server and no display. None (or a layer left out): every audio
    // device call fails, and the keys come from a simulated layer on which no key moves.
    std::function<DeviceLayers()> choose_platform;
    // Makes the delivery host over the chosen input layer; default: delivery_host_from_environment.
    std::function<std::shared_ptr<dictation::DeliveryHost>(std::shared_ptr<input::InputLayer> keys)> make_delivery;
};

// The process entry: args are argv (program first). Answers the process's exit code.
int app_main(const std::vector<std::string>& args);
int run(const std::vector<std::string>& args, const RunHooks& hooks = {});

}  // namespace mivo::app
