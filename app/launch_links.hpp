// Where links enter the program: a link among the launch arguments shows the main window and goes to
// the pages as a "mivo://opened" early event (a second launch hands its own over, app/second_copy.hpp).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "app/early_events.hpp"
#include "platform/shell/app.hpp"

namespace mivo::app {

// At least 6 bytes, byte 5 begins a character, and the first five bytes lowered by the ASCII rule
// are "mivo:".
bool is_launch_link(std::string_view text);

// Shows, un-minimises and focuses the window "main"; each failed step is dropped. No window: nothing.
void show_main_window(shell::App& app);

// Every link among the arguments: show the main window, then emit_early_event("mivo://opened", link).
void take_launch_link(shell::App& app, const std::vector<std::string>& args);

}  // namespace mivo::app
