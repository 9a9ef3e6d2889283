// Log lines of the mixing path (topic "capture") and the number formatting their texts use.
#pragma once
#include <string>
#include <string_view>

#include "core/runtime/log.hpp"

namespace mivo::mix {
void mix_diag(LogLevel level, std::string_view message);
// v with the given number of decimals ("%.*f").
std::string fixed(double v, int decimals);
}  // namespace mivo::mix
