// The one line of plain English that a failed HTTP exchange turns into. Callers put
// words of their own in front ("could not reach the server: ", "upload failed: ").
#pragma once
#include <string>

#include "service/http/http_error.hpp"

namespace mivo {

// Head word ("could not be built", "could not connect", "timed out" or "no answer"), then
// ": " and each text of the error and its causes that the line does not already hold
// (each cut to 180 bytes plus "…"), the whole cut to 900 bytes plus "…", and every "HTTP "
// before a digit written "HTTP-". At most 903 bytes of UTF-8. Never fails.
std::string describe_net_error(const http::Error& error);

}  // namespace mivo
