#include "capture/scan/parent_watch.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace mivo::capture {

std::string scan_parent_entry() { return std::string(kScanParentVariable) + "=" + std::to_string(::getpid()); }

bool end_with_parent() {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* named = std::getenv(std::string(kScanParentVariable).c_str());
    if (!named) return true;
    const std::string_view text(named);
    pid_t parent = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parent);
    if (ec != std::errc() || end != text.data() + text.size()) return true;  // not ours to judge
    // Asked after the request: a parent that ends from now on kills the child, so a parent that is
    // still the named one here is alive.
    return ::getppid() == parent;
}

}  // namespace mivo::capture
