// Mivo's logo as the pages draw it (the pill's mark and the main page's brand): an "M" on the accent
// colour in a rounded square, as one SVG picture for the icon theme.
#pragma once
#include <string_view>

namespace mivo::context {

inline constexpr std::string_view kLogoSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 1024 1024">)"
    R"(<rect x="64" y="64" width="896" height="896" rx="220" fill="#F5A624"/>)"
    R"(<path d="M272 704V320l240 224 240-224v384" fill="none" stroke="#1C1B19" stroke-width="96" )"
    R"(stroke-linecap="round" stroke-linejoin="round"/></svg>)"
    "\n";

}  // namespace mivo::context
