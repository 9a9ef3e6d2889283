// MIVO_PLATFORM picks the device layers (sound, keys, the desktop that receives dictated texts):
// "sim", "linux", or, unset, the default (linux where its backend answers, else sim). Any other value,
// the empty one included, is taken as the default, and the program says so in one line that names
// the value, as for its other switches.
#pragma once
#include <optional>
#include <string>

namespace mivo::app {

// The line for standard error about MIVO_PLATFORM's value (null: unset), or nothing when it is one
// of the values above.
std::optional<std::string> platform_switch_note(const char* value);

}  // namespace mivo::app
