// Where links enter the program: the launch arguments and the arguments of a second launch; both
// show the main window and hand their links to the pages as "mivo://opened" early events.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "app/early_events.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/single_instance.hpp"

namespace mivo::app {

// At least 6 bytes, byte 5 begins a character, and the first five bytes lowered by the ASCII rule
// are "mivo:".
bool is_launch_link(std::string_view text);

// Shows, un-minimises and focuses the window "main"; each failed step is dropped. No window: nothing.
void show_main_window(shell::App& app);

// Every link among the arguments (program path excluded by the caller): show the main window, then
// emit_early_event("mivo://opened", link).
void take_launch_link(shell::App& app, const std::vector<std::string>& args);

// A second launch handed over: delete the come-back marker, show the main window, "mivo://second-copy"
// with "", then every link among its arguments (its program path included) as "mivo://opened".
void on_second_copy(shell::App& app, const shell::Launch& launch);

}  // namespace mivo::app
