#include "app/scan_child.hpp"

#include "capture/scan/scan_child.hpp"
#include "capture/scan/speech_model.hpp"

namespace mivo::app {

bool run_scan_child_if_asked(const std::vector<std::string>& args, const std::function<void(std::string_view)>& out) {
    return capture::run_scan_child_if_asked(args, out, capture::speech_model);
}

}  // namespace mivo::app
