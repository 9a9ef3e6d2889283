// The file MIVO_SIM names: the simulated machine that the sound and key layers both play. Each layer
// reads it; what is wrong with the file itself (no file, a folder, unreadable, not one JSON object) is
// said once on standard error, by whichever layer reads it first, and the program runs on with an
// empty simulated machine.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/result.hpp"

namespace mivo::sim_file {

// The text of the file `value` names: nothing when `value` is null or empty; otherwise the file's text
// when it is a file that holds one JSON object, or the sentence saying what is wrong with it.
Result<std::optional<std::string>> read_sim_file(const char* value);

// read_sim_file of MIVO_SIM.
Result<std::optional<std::string>> read_sim_file_from_environment();

// Says "[mivo] <problem>; the simulated machine is empty" the first time in the process, nothing
// later: one line for one wrong file, however many layers read it.
void tell_sim_file_problem(std::string_view problem);

}  // namespace mivo::sim_file
