// The application shell's own commands and their bodies: start-up events, the main window, the quit
// path, updates, autostart, the handover, and the small wrappers that answer fixed values.
#pragma once
#include "platform/shell/command_table.hpp"

namespace mivo::app {

inline constexpr std::string_view kUnsupported = "unsupported";

// The shell's commands: those registered below, and dictate_choose, whose body the triggers register.
shell::CommandList shell_command_list();

// Registers early_take, show_window, request_quit, request_restart, request_update_install,
// request_idle_install, update_install_running, set_update_armed, update_blocked (bundle_replaced),
// set_autostart, autostart_status, dictate_permitted (dictation_trusted),
// dictation_quote and set_handover. They need the managed states Early and QuitPath.
Status register_shell_commands(shell::CommandRegistry& registry);

}  // namespace mivo::app
