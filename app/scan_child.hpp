// The speech-scan child's switch: "--mivo-scan" as the first argument after the program's path makes
// this process a short-lived child that scans one piece with the embedded speech model and prints one
// Scanned line (capture/scan/scan_child.hpp); nothing else of the program starts.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::app {

// Answers false, having done nothing, unless args[1] is exactly "--mivo-scan". Otherwise prints the
// line through `out` when args[2] is present and answers true.
bool run_scan_child_if_asked(const std::vector<std::string>& args, const std::function<void(std::string_view)>& out);

}  // namespace mivo::app
