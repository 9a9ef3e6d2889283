// Stands in for the speech-scan child and tells what it was given: its Scanned line carries, in
// "why", the numbers of every descriptor open in this process, ascending ("0 1 2" for a child that
// got its standard three only).
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 1;
    const int own = ::dirfd(d);
    std::vector<int> fds;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(d);
    std::sort(fds.begin(), fds.end());
    std::string list;
    for (int fd : fds) list += (list.empty() ? "" : " ") + std::to_string(fd);
    std::printf("{\"durationSec\":null,\"left\":null,\"right\":null,\"why\":\"%s\"}\n", list.c_str());
    return 0;
}
