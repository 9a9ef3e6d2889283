// The one diagnostics writer of the capture plugin: "[mivo] " + message on standard error.
#pragma once
#include <string_view>

namespace mivo::capture {

void capture_log(std::string_view message);

}  // namespace mivo::capture
