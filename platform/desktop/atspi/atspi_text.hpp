// Reading an element's text through its text interface on the accessibility bus: its first
// characters and where its selection starts, counted as the bus counts them (characters), and the
// conversions to the UTF-16 units that the desktop layer's callers count in.
#pragma once
#include <atspi/atspi.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mivo::desktop {

class AtspiBus;

// The UTF-16 length of the first `chars` characters of UTF-8 text (all of it when shorter).
std::size_t utf16_units_of_chars(std::string_view text, std::size_t chars);

// The longest beginning of whole characters of UTF-8 text that fills at most `limit` UTF-16 units.
std::string cut_to_units(std::string text, std::size_t limit);

// The text's first characters, at most `most` of them (all without a limit); none when a call
// failed or the bound ran out.
std::optional<std::string> leading_text(AtspiBus& bus, AtspiText* text, std::optional<std::size_t> most);

// The start of the selection, or the caret when nothing is selected, in characters; none when
// neither can be read.
std::optional<gint> selection_start(AtspiBus& bus, AtspiText* text);

}  // namespace mivo::desktop
