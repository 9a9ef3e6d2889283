/*
 * Formats into a stack buffer first and falls back to a string of the measured length.
 */
#include "capture/session/fixed_decimals.hpp"

#include <cstdio>

namespace mivo::capture {

std::string fixed_decimals(double value, int decimals) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
    // Very large magnitudes: measure first, then write.
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    // The extra byte is the string's own terminator, where snprintf writes its zero.
    std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, value);
    return out;
}

}  // namespace mivo::capture
