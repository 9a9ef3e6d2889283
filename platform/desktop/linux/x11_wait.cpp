#include "platform/desktop/linux/x11_wait.hpp"

#include <poll.h>

#include <array>

namespace mivo::desktop {

XWake wait_for_display(Display* d, int wake_fd, int timeout_ms) {
    // XPending sends what is buffered, reads what the socket holds and counts the queue: when it
    // finds nothing, the socket itself tells of the next event.
    if (XPending(d) > 0) return XWake::display;
    std::array<pollfd, 2> fds{pollfd{wake_fd, POLLIN, 0}, pollfd{ConnectionNumber(d), POLLIN, 0}};
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return XWake::timeout;
    return (fds[0].revents & POLLIN) ? XWake::wake : XWake::display;
}

}  // namespace mivo::desktop
