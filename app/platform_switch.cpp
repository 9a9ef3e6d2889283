#include "app/platform_switch.hpp"

#include <string_view>

namespace mivo::app {

std::optional<std::string> platform_switch_note(const char* value) {
    const std::string_view v = value ? value : "";
    if (v.empty() || v == "sim" || v == "linux") return std::nullopt;
    return "MIVO_PLATFORM is neither sim nor linux; using the default layers";
}

}  // namespace mivo::app
