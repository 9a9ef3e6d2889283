// A restart in place of the running program: the children of the program before (the web engine's
// processes) end after the exec and are collected by the program that starts, never left as zombies.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

}  // namespace
}  // namespace mivo::shell
