/*
 * Marks a descriptor to close at exec, keeping its other flags, and adds closing 3 and up to a
 * spawn.
 */
#include "core/runtime/child_descriptors.hpp"

#include <fcntl.h>

namespace mivo {

void close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int close_all_but_standard(posix_spawn_file_actions_t& actions) {
    return ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace mivo
