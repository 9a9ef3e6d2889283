#include "platform/opener/url_launcher.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "core/runtime/child_descriptors.hpp"
#include "core/runtime/clock.hpp"

extern char** environ;

namespace mivo::platform {

Status XdgUrlLauncher::open(std::string_view url) {
    std::string u(url);
    if (u.empty() || u.front() == '-') return fail("could not open " + u + ": not a URL");
    for (unsigned char c : u)
        if (c < 0x20 || c == 0x7F) return fail("could not open the address: it holds a control character");
    std::string prog = "xdg-open";
    char* argv[] = {prog.data(), u.data(), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    close_all_but_standard(actions);  // the opened browser keeps none of our sockets
    int rc = ::posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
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

bool is_web_address(std::string_view url) {
    auto starts = [&](std::string_view scheme) {
        if (url.size() < scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
        return true;
    };
    return starts("https://") || starts("http://");
}

Status open_in_browser(UrlLauncher& launcher, std::string_view url) {
    if (!is_web_address(url)) return fail("only web addresses (http or https) are opened in the browser");
    return launcher.open(url);
}

}  // namespace mivo::platform
