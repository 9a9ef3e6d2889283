// A restart in place of the running program: the children of the program before (the web engine's
// processes) end after the exec and are collected by the program that starts, never left as zombies.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/shell/relaunch.hpp"
#include "tests/support/temp_dir.hpp"

namespace mivo::shell {
namespace {

// Runs the restarted copy with `mode` and answers what it printed.
std::string run_copy(const std::string& mode) {
    std::string command = std::string(MIVO_SHELL_RESTARTED_COPY) + " first " + mode;
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return "could not start the copy";
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, out)) text += buf;
    int status = ::pclose(out);
    if (status != 0) text += "status " + std::to_string(status) + "\n";
    return text;
}

TEST(Relaunch, TheProgramStartedAgainCollectsTheChildrenOfTheOneBefore) {
    // Nothing collects them: the two children stay behind as zombies (what the program must not do).
    EXPECT_EQ(run_copy("keep"), "inherited 2\nzombies 2\n");
    EXPECT_EQ(run_copy("reap"), "inherited 2\nzombies 0\n");
}

TEST(Relaunch, TheSearchForChildrenPassesOverAProcessWhoseEntryCannotBeRead) {
    // The search reads every process's entry. One that ends between the opening of its entry and the
    // reading fails the read ("No such process"); a folder where the entry should be fails it the same
    // way, and must cost only that process, not the program.
    test_support::TempDir processes;
    const std::string self = std::to_string(::getpid());
    auto entry = [&](const std::string& pid, const std::string& stat) {
        std::filesystem::create_directories(processes.path() / pid);
        std::ofstream(processes.path() / pid / "stat") << stat;
    };
    entry("100", "100 (web (engine) 2) S " + self + " 100 100 0 -1");
    entry("102", "102 (other) S 1 102 102 0 -1");
    entry("104", "104 (zombie) Z " + self + " 104 104 0 -1");
    entry("105", "105 (cut");
    std::filesystem::create_directories(processes.path() / "101" / "stat");  // its read fails
    std::filesystem::create_directories(processes.path() / "103");           // gone: no entry left
    std::filesystem::create_directories(processes.path() / "self");
    auto children = inherited_children(processes.path());
    std::sort(children.begin(), children.end());
    EXPECT_EQ(children, (std::vector<int>{100, 104}));
    EXPECT_TRUE(inherited_children(processes.path() / "missing").empty());
}

}  // namespace
}  // namespace mivo::shell
