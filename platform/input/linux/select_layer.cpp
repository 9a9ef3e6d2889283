/*
 * Maps an environment setting to a shared input layer, constructing only the one that is chosen.
 */
#include "platform/input/linux/select_layer.hpp"

#include <cstdlib>
#include <string_view>

#include "core/runtime/log.hpp"
#include "platform/input/linux/x11_input.hpp"
#include "platform/input/sim/sim_input.hpp"

namespace mivo::input {

std::shared_ptr<InputLayer> choose_layer_from_environment() {
    const char* p = std::getenv("MIVO_PLATFORM");
    const std::string_view platform = p ? p : "";
    if (platform == "sim") return sim_input_from_environment();
    if (platform == "linux") return open_x11_input();
    // An unset, empty or unrecognised value falls through to this probe, while an explicit "linux"
    // skips it.
    if (x11_input_available()) return open_x11_input();
    log_warning("input", "no X display answers: the trigger keys come from the simulated machine");
    return sim_input_from_environment();
}

}  // namespace mivo::input
