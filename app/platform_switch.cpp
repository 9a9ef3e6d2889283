#include "app/platform_switch.hpp"

#include <string_view>

#include "core/runtime/said_value.hpp"

namespace mivo::app {

std::optional<std::string> platform_switch_note(const char* value) {
    if (!value) return std::nullopt;
    const std::string_view v = value;
    if (v == "sim" || v == "linux") return std::nullopt;
    // Set but empty is a value too (a script's variable that was never filled): say so, as for any other.
    if (v.empty()) return "MIVO_PLATFORM is set but empty; using the default layers";
    return "MIVO_PLATFORM is " + said_value(v) + ", which is neither sim nor linux; using the default layers";
}

}  // namespace mivo::app
