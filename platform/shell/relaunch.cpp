#include "platform/shell/relaunch.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace mivo::shell {

Status exec_self(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    static char fallback[] = "mivo";
    if (args.empty()) argv.push_back(fallback);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    return fail(std::string("could not start the program again: ") + std::strerror(errno));
}

}  // namespace mivo::shell
