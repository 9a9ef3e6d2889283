// The bodies of the windows' commands: the tray's words, the pill, the call cards, the helper
// windows, the offers, the update probe, the microphone permission, the file panels and the notices.
#pragma once
#include "core/runtime/result.hpp"
#include "platform/shell/command_table.hpp"

namespace mivo::app::windows {

// The windows, tray, notice and update-probe commands (set_handover is one of the shell's).
shell::CommandList windows_command_list();

// Their bodies, and that of dictation_save_audio (one of the delivery's: it shows the save panel).
Status register_windows_commands(shell::CommandRegistry& registry);

}  // namespace mivo::app::windows
