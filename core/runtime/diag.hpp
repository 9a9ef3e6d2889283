// Diagnostic lines on standard error: "[mivo] message", or "[topic] message" for a named topic.
// Each line goes out whole; lines from different threads never interleave.
#pragma once
#include <string_view>

namespace mivo {

// Writes "[mivo] " + message + "\n" to standard error.
void diag(std::string_view message);

// Writes "[" + topic + "] " + message + "\n" to standard error.
void diag_topic(std::string_view topic, std::string_view message);

}  // namespace mivo
