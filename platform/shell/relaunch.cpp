#include "platform/shell/relaunch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mivo::shell {

namespace {

// Sockets, locks and files of this copy must not live on in the next one (its single-copy lock,
// its listeners): every descriptor but the standard three closes on exec.
void close_on_exec_all() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return;
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == own) continue;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(d);
}

}  // namespace

Status exec_self(const std::vector<std::string>& args) {
    close_on_exec_all();
    std::vector<char*> argv;
    static char fallback[] = "mivo";
    if (args.empty()) argv.push_back(fallback);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    return fail(std::string("could not start the program again: ") + std::strerror(errno));
}

}  // namespace mivo::shell
