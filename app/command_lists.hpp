// The program's command table: the lists of commands that the subsystems declare beside their
// bodies, put together in one table. Which window may call which command is the gate's to say
// (app/context/policy), not the table's.
#pragma once
#include <memory>
#include <vector>

#include "platform/shell/command_table.hpp"

namespace mivo::app {

// In table order: the shell, the dictation engine and its triggers, delivery and the history, the
// service client's uploads and browser flows, the windows and the tray, and the capture's, which
// the pages call as "plugin:capture|<name>".
std::vector<shell::CommandList> command_lists();

// The table of those lists. A name that two lists declare is a fault of the program.
std::shared_ptr<const shell::CommandTable> command_table();

}  // namespace mivo::app
