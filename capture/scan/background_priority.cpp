#include "capture/scan/background_priority.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mivo::capture {

namespace {
constexpr int kLowest = 19;
}

std::string lower_to_background_priority(pid_t pid) {
    std::string failed;
    auto note = [&](const std::string& what) {
        if (failed.empty()) failed = what + ": " + std::strerror(errno);
    };
    const bool self = pid == 0;
    // A session of its own gets a scheduling group of its own, whose weight is then lowered; a process
    // that leads a process group cannot start a session, and keeps the one it has.
    if (self && ::getsid(0) != ::getpid() && ::setsid() < 0) note("setsid");
    const std::string group = self ? "/proc/self/autogroup" : "/proc/" + std::to_string(pid) + "/autogroup";
    const int fd = ::open(group.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        static constexpr char kNice[] = "19";
        if (::write(fd, kNice, sizeof kNice - 1) < 0) note("the nice of " + group);
        ::close(fd);
    } else if (errno != ENOENT) {
        note(group);  // a kernel without session groups has no such file
    }
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), kLowest) != 0) note("setpriority");
    return failed;
}

}  // namespace mivo::capture
