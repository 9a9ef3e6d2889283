// Starting the desktop's URL handler. POSIX process calls only.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "app/url_opener.hpp"
#include "core/runtime/clock.hpp"

extern char** environ;

namespace mivo::app {

Status XdgUrlLauncher::open(std::string_view url) {
    std::string u(url);
    if (u.empty() || u.front() == '-') return fail("could not open " + u + ": not a URL");
    std::string prog = "xdg-open";
    char* argv[] = {prog.data(), u.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return fail("could not start xdg-open: " + std::string(std::strerror(rc)));
    // xdg-open hands over and ends quickly; do not wait for the opened program.
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            return fail("xdg-open could not open the link (status " +
                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
        }
        if (r < 0 && errno != EINTR) return {};
        system_clock().sleep_for(std::chrono::milliseconds(50));
    }
    // Still running after 10 s: leave it, reaped by nobody until the program ends.
    return {};
}

}  // namespace mivo::app
