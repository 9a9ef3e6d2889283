#include "capture/session/capture_log.hpp"

#include "core/runtime/diag.hpp"

namespace mivo::capture {

void capture_log(std::string_view message) { mivo::diag(message); }

}  // namespace mivo::capture
