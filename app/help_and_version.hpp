// `mivo --help` and `mivo --version`: the usage text or the version on standard output, and the
// process ends with code 0 having started nothing and written nothing (no desktop entry, no data
// folder, no window). Only these two words as the first argument are taken; every other argument
// goes to the program as before.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace mivo::app {

// The text to print for `args` (the program's path first), or none where the program is to run.
std::optional<std::string> help_or_version_text(const std::vector<std::string>& args);

// The usage text: the arguments the program takes and the environment variables it reads.
std::string usage_text();
// "Mivo <version>, build <build label>", one line.
std::string version_text();

}  // namespace mivo::app
