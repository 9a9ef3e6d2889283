// The speech-scan child exactly as the program's entry runs it ("<tool> --mivo-scan <piece>" prints
// one Scanned line), so that tests judge real pieces with the real child without the whole program.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "capture/scan/scan_child.hpp"
#include "capture/scan/speech_model.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    mivo::capture::run_scan_child_if_asked(
        args,
        [](std::string_view line) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        },
        mivo::capture::speech_model);
    return 0;
}
