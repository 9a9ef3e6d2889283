#include "platform/opener/url_launcher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime/child_descriptors.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/named_thread.hpp"

extern char** environ;

namespace mivo::platform {
namespace {

// Blocks until the child ends; its wait status, or nothing when it cannot be waited for.
std::optional<int> reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    return status;
}

Status opener_outcome(int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return fail("xdg-open could not open the link (status " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
}

}  // namespace

Status UrlLauncher::open(std::string_view url) {
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::optional<Status> outcome;
    };
    auto shared = std::make_shared<Shared>();
    start(url, [shared](Status s) {
        std::lock_guard lk(shared->lock);
        shared->outcome = std::move(s);
        shared->changed.notify_all();
    });
    std::unique_lock lk(shared->lock);
    Clock& clock = system_clock();
    clock.wait_for(lk, shared->changed, kOpenerReportTime, [&] { return shared->outcome.has_value(); });
    return shared->outcome ? *shared->outcome : Status{};
}

void XdgUrlLauncher::start(std::string_view url, Report report) {
    std::string u(url);
    if (u.empty() || u.front() == '-') return report(fail("could not open " + u + ": not a URL"));
    for (unsigned char c : u)
        if (c < 0x20 || c == 0x7F) return report(fail("could not open the address: it holds a control character"));
    std::string prog = "xdg-open";
    char* argv[] = {prog.data(), u.data(), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // What the opener and the browser it starts say names the address, which carries a flow's
    // state: none of it reaches the program's own output. They read nothing of ours either.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    close_all_but_standard(actions);  // the opened browser keeps none of our sockets
    int rc = ::posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return report(fail("could not start xdg-open: " + std::string(std::strerror(rc))));
    // xdg-open usually hands over and ends at once, but may run the browser itself until it closes:
    // its end is awaited here, never by the caller. A failure counts while the report time lasts.
    Clock& clock = system_clock();
    const Nanos until = Clock::deadline_after(clock.awake(), kOpenerReportTime);
    auto watcher = try_spawn_named("xdg-open-wait", [pid, until, report, &clock] {
        const auto status = reap(pid);
        if (!status || clock.awake() >= until) return report({});
        report(opener_outcome(*status));
    });
    if (!watcher) return report({});  // started, but nobody can watch it: counted as handed on
    watcher->detach();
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

void start_in_browser(UrlLauncher& launcher, std::string_view url, UrlLauncher::Report report) {
    if (!is_web_address(url)) return report(fail("only web addresses (http or https) are opened in the browser"));
    launcher.start(url, std::move(report));
}

}  // namespace mivo::platform
