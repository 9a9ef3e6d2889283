// A later copy for the single-instance test: takes the run-time folder as its first argument, and
// hands its launch (its own arguments) to the copy that serves there.
// Exit codes: 0 handed over, 3 it was the first copy itself, 4 nobody took the launch, 5 setup failed.
#include <cstdio>

#include "platform/shell/single_instance.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 5;
    auto si = mivo::shell::SingleInstance::open(argv[1]);
    if (!si) {
        std::fprintf(stderr, "%s\n", si.error().c_str());
        return 5;
    }
    if ((*si)->first()) return 3;
    if (!(*si)->wait_for_first(mivo::system_clock())) return 4;
    return (*si)->hand_over(mivo::shell::this_launch(argc, argv)) ? 0 : 4;
}
