// The program restarted in place of itself, for relaunch_test: started with "first <mode>", it makes
// two children that outlive it (as the web engine's processes outlive the program that an update
// replaces), then starts itself again (exec_self) with "again <mode>". Started again, it collects its
// inherited children when <mode> is "reap", waits until they have ended (and, when reaped, have been
// collected; at most ten seconds), and prints "inherited N" and "zombies M" (children it has that
// have ended and were not collected).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/shell/relaunch.hpp"

namespace {

char state_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mivo;
    (void)shell::started_program_file();  // as the program's entry does
    if (argc < 3) return 2;
    const std::string step = argv[1], mode = argv[2];
    if (step == "first") {
        for (int i = 0; i < 2; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::usleep(300'000);
                ::_exit(0);
            }
            if (pid < 0) return 3;
        }
        auto st = shell::exec_self({argv[0], "again", mode});
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 4;
    }
    const auto inherited = shell::inherited_children();
    const bool reap = mode == "reap";
    if (reap) (void)shell::reap_inherited_children();
    // Waits until every inherited child has ended (a zombie, or collected and gone) and, when they are
    // reaped, until none is left a zombie; at most ten seconds, after which what is left is counted.
    auto settled = [&] {
        for (int pid : inherited) {
            const char state = state_of(pid);
            if (state == 'Z' ? reap : state != '?') return false;
        }
        return true;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!settled() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int zombies = 0;
    for (int pid : inherited)
        if (state_of(pid) == 'Z') ++zombies;
    std::printf("inherited %zu\nzombies %d\n", inherited.size(), zombies);
    return 0;
}
