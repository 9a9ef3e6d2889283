/*
 * Passes each message to log_line under the topic "capture".
 */
#include "capture/session/capture_log.hpp"

namespace mivo::capture {

void capture_log(LogLevel level, std::string_view message) { log_line(level, "capture", message); }

}  // namespace mivo::capture
