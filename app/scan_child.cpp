/*
 * Answers the speech-scan switch with a fixed failure line whose measurements are all null.
 */
#include "app/scan_child.hpp"

namespace mivo::app {

bool run_scan_child_if_asked(const std::vector<std::string>& args, const std::function<void(std::string_view)>& out) {
    if (args.size() < 2 || args[1] != kScanSwitch) return false;
    // The switch without a piece still counts as handled, printing nothing.
    if (args.size() < 3) return true;
    out("{\"durationSec\":null,\"left\":null,\"right\":null,\"why\":\"the speech scan is not part of this build\"}\n");
    return true;
}

}  // namespace mivo::app
