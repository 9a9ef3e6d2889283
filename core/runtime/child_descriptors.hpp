// Descriptors and the programs this process starts: nothing it holds (listeners, connections, files)
// may live on in a child. Descriptors that a library opens without the close-on-exec flag get it
// through close_on_exec, and every child is started with its standard descriptors only.
#pragma once
#include <spawn.h>

namespace mivo {

// Sets the close-on-exec flag of the descriptor (a failure leaves it as it was).
void close_on_exec(int fd);

// Adds to a spawn's file actions, after the ones that set up 0, 1 and 2: every descriptor from 3 up
// is closed in the child before its program runs. Gives posix_spawn's error number (0 on success).
int close_all_but_standard(posix_spawn_file_actions_t& actions);

}  // namespace mivo
