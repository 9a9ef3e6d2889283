// Two plugins that tell every page, before its first script runs, what it cannot learn itself:
// "mivodevice" sets window.__MIVO_DEVICE__ to the device object (empty: this copy knows no value),
// "flavour" defines a read-only, non-enumerable window.__MIVO_DISTRIBUTION__ = 'direct', and
// "mivobuild" defines window.__MIVO_BUILD__ the same way as the program's build label, so that the
// pages and the program call themselves by one label; "mivorun" defines window.__MIVO_RUN__ the same
// way as a random name of this run of the program, so that what a page of an earlier run left in the
// pages' storage (the upload pass's lock) is told from what a page of this run holds.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell/app_builder.hpp"

namespace mivo::app {

inline constexpr std::string_view kDistribution = "direct";

// Adds the member when the text is present and not empty.
void put_device_member(nlohmann::json& device, std::string_view name, const std::optional<std::string>& value);

std::string device_script(const nlohmann::json& device);
std::string flavour_script(std::string_view distribution);
std::string build_script(std::string_view label);
std::string run_script(std::string_view run);
// 32 lower-case hex digits from 16 random bytes: a new name for each run.
std::string fresh_run_name();

shell::Plugin device_plugin();
shell::Plugin flavour_plugin();
shell::Plugin build_plugin();
// The plugin of this run: its name is made once, when the plugin is.
shell::Plugin run_plugin();

}  // namespace mivo::app
