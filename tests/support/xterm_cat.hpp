// xterm for the tests and benches that deliver into a terminal, and the reading of what it received.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/quiet_group.hpp"


namespace mivo::test_support {

// xterm in a process group of its own, running `cat` on a raw, silent terminal into `out`: the file
// holds exactly what xterm received, as it came.
struct XtermCat {
    pid_t pid = -1;
    explicit XtermCat(const std::filesystem::path& out) {
        const std::string script = "stty raw -echo; exec cat > '" + out.string() + "'";
        std::vector<std::string> args{"env", "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "xterm", "-e", "sh", "-c", script};
        pid = spawn_quiet_group(std::move(args));
    }
    ~XtermCat() {
        if (pid <= 0) return;
        ::kill(-pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Whether xterm is on PATH.
inline bool have_xterm() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/xterm").c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace mivo::test_support
