/*
 * Picks the input layer from the platform switch and, where that does not settle it, from whether
 * an X display answers.
 */
#include "app/input_choice.hpp"

#include "platform/input/linux/x11_input.hpp"
#include "platform/input/sim/sim_input.hpp"

namespace mivo::app {

InputChoice choose_input(std::optional<std::string_view> platform, const InputLayers& layers) {
    if (platform == "sim") return {layers.simulated(), std::nullopt};
    // A value other than "sim" or "linux" is treated like an unset one: the display is asked, and
    // the simulated layer is the fallback.
    if (platform == "linux" || layers.x11_answers()) return {layers.x11(), std::nullopt};
    return {layers.simulated(), "no X display answers: the trigger keys come from the simulated machine"};
}

InputLayers input_layers() {
    InputLayers l;
    l.x11_answers = [] { return input::x11_input_available(); };
    l.x11 = [] { return input::open_x11_input(); };
    l.simulated = []() -> std::shared_ptr<input::InputLayer> { return input::sim_input_from_environment(); };
    return l;
}

}  // namespace mivo::app
