// Starting the program again in place of this process.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime/result.hpp"

namespace mivo::shell {

// The program file this process was started from: the path /proc/self/exe names, read the first
// time this is asked, which the program's entry does before anything else. An update that replaces
// the program puts the new file at this path, while /proc/self/exe goes on naming the old one.
const Result<std::filesystem::path>& started_program_file();

// The processes this one has as children before it has started any: those of the program it replaced
// (exec_self), such as the web engine's processes, which end once that program is gone. `processes` is
// the folder of the running processes; a process that ends while it is read is passed over.
std::vector<int> inherited_children(const std::filesystem::path& processes = "/proc");
// Waits for each inherited child on a thread of its own ("mivo-reaper"), so that none stays behind as
// a zombie; answers how many it waits for. The program's entry calls it before it starts any child.
std::size_t reap_inherited_children();

// Replaces this process by the file now at started_program_file() (the old file only when none is
// there any more), started with args (args[0] is its name); answers only when that fails.
Status exec_self(const std::vector<std::string>& args);

}  // namespace mivo::shell
