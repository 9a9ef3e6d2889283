/*
 * Forwards log lines under a fixed topic and formats doubles in a stack buffer, falling back to a
 * heap string for long results.
 */
#include "capture/mix/mix_diag.hpp"

#include <cstdio>

namespace mivo::mix {

void mix_diag(LogLevel level, std::string_view message) { log_line(level, "capture", message); }

std::string fixed(double v, int decimals) {
    char buf[64];
    int len = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    if (len < 0) return {};
    // len leaves out the terminator, so 63 characters still fit and 64 do not.
    if (static_cast<std::size_t>(len) < sizeof buf) return std::string(buf, static_cast<std::size_t>(len));
    std::string big(static_cast<std::size_t>(len) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.*f", decimals, v);
    big.resize(static_cast<std::size_t>(len));
    return big;
}

}  // namespace mivo::mix
