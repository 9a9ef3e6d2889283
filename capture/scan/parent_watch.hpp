// A scan child ends with the program that started it: a child whose parent is gone has no one to
// answer, and would otherwise run on for the whole of its piece (minutes of a core) after a kill -9
// of the program. The parent names itself in the child's environment; the child, as its first step,
// asks the system to kill it once the thread that started it is gone, and then checks that its parent
// is still the one named, which closes the gap between its start and that request.
#pragma once
#include <string>
#include <string_view>

namespace mivo::capture {

// The parent's process id, in decimal, in the child's environment.
inline constexpr std::string_view kScanParentVariable = "MIVO_SCAN_PARENT";

// The environment entry that names this process as the parent of a child it starts.
std::string scan_parent_entry();

// In the child: asks to be killed when the thread that started it ends. False when the parent that
// the environment names is no longer this process's parent (it ended before the request, and the
// child was handed to another); the child then ends at once. Without the entry (a child started by
// hand) only the request is made.
bool end_with_parent();

}  // namespace mivo::capture
