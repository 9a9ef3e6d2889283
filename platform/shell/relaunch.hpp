// Starting the program again in place of this process.
#pragma once
#include <string>
#include <vector>

#include "core/runtime/result.hpp"

namespace mivo::shell {

// Replaces this process by the running program file started with args (args[0] is its name);
// answers only when that fails.
Status exec_self(const std::vector<std::string>& args);

}  // namespace mivo::shell
