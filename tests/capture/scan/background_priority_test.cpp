// The scan child's priority: lowered for itself and for its scheduling group, so that other programs'
// work comes first. Checked in a forked process, since a priority once lowered stays lowered.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "capture/scan/background_priority.hpp"

namespace mivo::capture {
namespace {

// The nice that /proc/self/autogroup reports ("/autogroup-N nice 19"), or -100 without that file.
int autogroup_nice() {
    std::ifstream f("/proc/self/autogroup");
    std::string group, word;
    int nice = -100;
    if (f >> group >> word >> nice && word == "nice") return nice;
    return -100;
}

TEST(BackgroundPriority, TheProcessAndItsGroupRunAtTheLowestPriority) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // In the child: every failed check is one bit of the exit code.
        const bool had_group = autogroup_nice() != -100;
        const std::string failed = lower_to_background_priority();
        int code = 0;
        if (!failed.empty()) code |= 1;
        if (::getpriority(PRIO_PROCESS, 0) != 19) code |= 2;
        if (::getsid(0) != ::getpid()) code |= 4;
        if (had_group && autogroup_nice() != 19) code |= 8;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a step failed, 2: not nice 19, 4: no session of its own, "
                                         "8: its scheduling group not nice 19";
}

TEST(BackgroundPriority, TheParentLowersAChildThatLeadsItsSession) {
    // As the scan's parent does right after starting the child: the child, in a session of its own,
    // waits for the word and then checks what it was given.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(go[1]);
        const bool own_session = ::setsid() == ::getpid();
        const bool had_group = autogroup_nice() != -100;
        char c = 0;
        const bool told = ::read(go[0], &c, 1) == 1;
        int code = 0;
        if (!own_session || !told) code |= 1;
        if (::getpriority(PRIO_PROCESS, 0) != 19) code |= 2;
        if (had_group && autogroup_nice() != 19) code |= 8;
        ::_exit(code);
    }
    ::close(go[0]);
    // The child has its own session once it answers to getsid.
    for (int i = 0; i < 2000 && ::getsid(pid) != pid; ++i) ::usleep(1000);
    EXPECT_EQ(lower_to_background_priority(pid), "");
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no session of its own, 2: not nice 19, 8: its scheduling group not nice 19";
}

}  // namespace
}  // namespace mivo::capture
