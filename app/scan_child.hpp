// The speech-scan child's switch: "--mivo-scan" as the first argument after the program's path makes
// this process a short-lived child that scans one piece and prints one Scanned line. This copy does
// not carry the speech scanner yet, so the child reports that inside its line, as a failed scan:
//   {"durationSec":null,"left":null,"right":null,"why":"the speech scan is not part of this build"}
// which the parent reads as an unreadable piece.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::app {

inline constexpr std::string_view kScanSwitch = "--mivo-scan";

// Answers false, having done nothing, unless args[1] is exactly "--mivo-scan". Otherwise prints the
// line through `out` when args[2] is present and answers true.
bool run_scan_child_if_asked(const std::vector<std::string>& args, const std::function<void(std::string_view)>& out);

}  // namespace mivo::app
