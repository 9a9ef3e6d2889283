// The desktop's tray host for the idle bench: owns the StatusNotifier watcher on the session bus that
// DBUS_SESSION_BUS_ADDRESS names, prints "ready" once it does, and runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>

#include "tests/support/tray_host.hpp"

int main() {
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ends, nullptr);
    mivo::test_support::TrayHost host;
    if (!host.owned()) {
        std::fprintf(stderr, "tray host: could not own org.kde.StatusNotifierWatcher on the session bus\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&ends, &sig);
    return 0;
}
