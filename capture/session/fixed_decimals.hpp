// Numbers written into the capture plugin's texts with a fixed count of decimals.
#pragma once
#include <string>

namespace mivo::capture {

// `value` rounded to `decimals` places, as "%.*f" writes it ("12.30", "40").
std::string fixed_decimals(double value, int decimals);

}  // namespace mivo::capture
