// The windows' own threads carry their names, so that `top -H` and a core dump say what each is.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "app/windows/main_window.hpp"
#include "app/windows/pointer_tracker.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::app::windows {
namespace {

// The operating-system names of this process's threads.
std::set<std::string> thread_names() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    return names;
}

// Whether a thread of that name runs within two seconds (a new thread names itself as it starts).
bool runs_thread(const std::string& name) {
    const std::string os = os_thread_name(name);
    for (int i = 0; i < 2000; ++i) {
        if (thread_names().contains(os)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(WindowThreads, ThePointerWatchAndThePlaceSaverRunOnNamedThreads) {
    VirtualClock clock;
    {
        PointerWatch watch(clock, [] { return PointerSample{}; }, [](const PointerReport&) {});
        EXPECT_TRUE(runs_thread("mivo-pointer-watch"));
    }
    {
        WindowPlace place(clock, [](shell::App&) -> Status { return {}; });
        EXPECT_TRUE(runs_thread("mivo-window-place"));
    }
}

}  // namespace
}  // namespace mivo::app::windows
