// Diagnostic lines of the mixing path ("[mivo] " + message on standard error) and the number
// formatting their texts use.
#pragma once
#include <string>
#include <string_view>

namespace mivo::mix {
void mix_diag(std::string_view message);
// v with the given number of decimals ("%.*f").
std::string fixed(double v, int decimals);
}  // namespace mivo::mix
