// The one diagnostics writer of the capture plugin: log lines of the topic "capture".
#pragma once
#include <string_view>

#include "core/runtime/log.hpp"

namespace mivo::capture {

void capture_log(LogLevel level, std::string_view message);

}  // namespace mivo::capture
