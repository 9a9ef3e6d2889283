// Starts a program in a session (and process group) of its own, its standard streams on /dev/null,
// so that a test can end it and every child it made with one signal to the group.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

extern char** environ;

namespace mivo::test_support {

// The program is looked up on PATH (args[0]); -1 when it could not be started.
inline pid_t spawn_quiet_group(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", O_RDWR, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &quiet, &attr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&quiet);
    posix_spawnattr_destroy(&attr);
    return pid;
}

}  // namespace mivo::test_support
