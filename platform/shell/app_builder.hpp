// Builds the App: plugins in order, managed states, the command handler, the setup step, window-event
// handlers, the command gate and the windows made at start.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/shell/app.hpp"
#include "platform/shell/backend.hpp"
#include "platform/shell/command.hpp"
#include "platform/shell/types.hpp"
#include "core/runtime/result.hpp"

namespace mivo::shell {

// Takes a command call; answers whether it took it (then it must answer through call.responder,
// now or later). A call it does not take is answered "command <name> not found". The application's
// handler (invoke_handler) sees every call the gate let through, "plugin:" names too: it is the one
// road of every command.
using CommandHandler = std::function<bool(App&, CommandCall&)>;
using SetupHook = std::function<Status(App&)>;
using WindowEventHandler = std::function<void(App&, const Window&, WindowEvent&)>;

// Settles a window's settings just before the window is built (the window-state facility puts a
// window back where it was); runs on the event loop's thread, the backend started.
using WindowPrepare = std::function<void(App&, WindowConfig&)>;

// A facility of the shell: a name, a script run in every page before its own scripts, a setup hook
// run while the App is built (in registration order, before any window exists), and what it
// settles in each window before it is built (in registration order). Its commands
// ("plugin:<name>|<command>") are in the command table with every other command.
struct Plugin {
    std::string name;
    std::string init_script;
    SetupHook setup;
    WindowPrepare prepare_window;
};

// Which window may call which command. check() runs for every call from a page (and for the bridge's
// event messages as "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
// "plugin:event|unlisten"), from any thread, so it must be thread-safe; its answer is handed
// to the command as CommandCall::scopes (null when it has nothing to hand over); a failure refuses
// the call with the failure's text.
class CommandGate {
public:
    virtual ~CommandGate() = default;
    virtual Result<nlohmann::json> check(std::string_view window, std::string_view command) = 0;
    // Adds a capability given as JSON text at run time.
    virtual Status add_capability(std::string_view json_text) = 0;
};

class AppBuilder {
public:
    AppBuilder();
    ~AppBuilder();
    AppBuilder(AppBuilder&&) noexcept;

    AppBuilder& identifier(std::string id);
    AppBuilder& args(std::vector<std::string> args);
    // What a restart starts the program with (the program first); default: the launch arguments.
    AppBuilder& restart_args(std::vector<std::string> args);
    AppBuilder& plugin(Plugin plugin);
    // A script of the shell's global API, run in every page before the plugins' scripts (in the
    // order given).
    AppBuilder& global_script(std::string script);
    template <class T>
    AppBuilder& manage(std::shared_ptr<T> value) {
        return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }
    AppBuilder& invoke_handler(CommandHandler handler);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& on_window_event(WindowEventHandler handler);
    // Without a gate, the application's own commands are open to every window and every
    // "plugin:" command is refused with "Command <name> not allowed by ACL".
    AppBuilder& command_gate(std::shared_ptr<CommandGate> gate);
    // A window built when run() starts, before the setup step.
    AppBuilder& window(WindowConfig config);

    // Starts the backend and runs the plugins' setup hooks in order. A refused plugin name
    // (empty, "core", holding ':' or '|', or taken) or a failing hook fails the build. When a hook
    // calls App::exit, the later hooks do not run and run() answers that code at once.
    Result<std::unique_ptr<App>> build(std::shared_ptr<Backend> backend);

private:
    AppBuilder& manage_any(std::type_index type, std::shared_ptr<void> value);
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace mivo::shell
