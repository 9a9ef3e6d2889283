/*
 * Builds small scripts that put facts about this copy and this run on the page's window object,
 * and wraps each in a plugin as its init script. The values are fixed when a plugin is made, not
 * when a page loads.
 */
#include "app/page_scripts.hpp"


#include "app/context/policy/build_label.hpp"
#include "core/runtime/random_name.hpp"

namespace mivo::app {

void put_device_member(nlohmann::json& device, std::string_view name, const std::optional<std::string>& value) {
    // An absent value and an empty one are treated alike: the member is left out, so pages never
    // see an empty string for it.
    if (value && !value->empty()) device[std::string(name)] = *value;
}

std::string device_script(const nlohmann::json& device) {
    std::string text = "{}";
    try {
        // Anything but a filled object stays "{}". The replace handler swaps invalid UTF-8 for a
        // replacement character, where the default one would throw.
        if (device.is_object() && !device.empty()) text = device.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        text = "{}";
    }
    return "window.__MIVO_DEVICE__ = " + text + ";";
}

std::string flavour_script(std::string_view distribution) {
    return "Object.defineProperty(window, '__MIVO_DISTRIBUTION__', { value: '" + std::string(distribution) + "' });";
}

std::string build_script(std::string_view label) {
    // Dumping the label as JSON adds the quotes and escapes it. A property defined this way is
    // read-only to page scripts, unlike the plain assignment in device_script.
    std::string text = nlohmann::json(std::string(label)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "Object.defineProperty(window, '__MIVO_BUILD__', { value: " + text + " });";
}

std::string run_script(std::string_view run) {
    std::string text = nlohmann::json(std::string(run)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "Object.defineProperty(window, '__MIVO_RUN__', { value: " + text + " });";
}

std::string fresh_run_name() {
    return random_hex(16);
}

shell::Plugin device_plugin() {
    // With no value for any member the object stays empty, and the script reads
    // "window.__MIVO_DEVICE__ = {};", so pages can still read the object without a check.
    nlohmann::json device = nlohmann::json::object();  // members ordered by name
    // This copy knows none of the three values.
    put_device_member(device, "os", std::nullopt);
    put_device_member(device, "os_version", std::nullopt);
    put_device_member(device, "model", std::nullopt);
    shell::Plugin p;
    p.name = "mivodevice";
    p.init_script = device_script(device);
    return p;
}

shell::Plugin flavour_plugin() {
    shell::Plugin p;
    p.name = "flavour";
    p.init_script = flavour_script(kDistribution);
    return p;
}

shell::Plugin build_plugin() {
    shell::Plugin p;
    p.name = "mivobuild";
    p.init_script = build_script(context::build_label());
    return p;
}

shell::Plugin run_plugin() {
    shell::Plugin p;
    p.name = "mivorun";
    // The name is drawn once per call, so pages given this plugin's script share it; making the
    // plugin again would draw another.
    p.init_script = run_script(fresh_run_name());
    return p;
}

}  // namespace mivo::app
