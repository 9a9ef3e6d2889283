// A second launch of the program, handed over to this copy by the single-instance guard.
#pragma once
#include "platform/shell/app.hpp"
#include "platform/shell/single_instance.hpp"

namespace mivo::app {

// Deletes the come-back marker, shows the main window, emits "mivo://second-copy" with "", then
// every link among the launch's arguments (its program path included) as "mivo://opened".
void on_second_copy(shell::App& app, const shell::Launch& launch);

}  // namespace mivo::app
