/*
 * Fetches text and selection offsets over the bus, arming the time-out before each call, and
 * converts between characters and UTF-16 units. The conversions step through the UTF-8 by lead
 * byte alone without validating it, so they rely on well-formed text that starts on a character
 * boundary.
 */
#include "platform/desktop/atspi/atspi_text.hpp"

#include <algorithm>

#include "platform/desktop/atspi/atspi_bus.hpp"
#include "platform/desktop/atspi/atspi_calls.hpp"

namespace mivo::desktop {
namespace {

// The bytes of the UTF-8 character that starts with this byte.
std::size_t char_bytes(unsigned char b) { return b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4; }

}  // namespace

std::size_t utf16_units_of_chars(std::string_view text, std::size_t chars) {
    std::size_t units = 0, seen = 0;
    for (std::size_t i = 0; i < text.size() && seen < chars;) {
        const std::size_t n = char_bytes(static_cast<unsigned char>(text[i]));
        // Four-byte characters lie above U+FFFF and need a surrogate pair. For "a" followed by an
        // emoji, two characters give 1 + 2 = 3 units.
        units += n == 4 ? 2 : 1;
        i += n;
        ++seen;
    }
    return units;
}

std::string cut_to_units(std::string text, std::size_t limit) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = char_bytes(static_cast<unsigned char>(text[i]));
        const std::size_t u = n == 4 ? 2 : 1;
        // A pair is never split: "a" plus an emoji with a limit of 2 is cut to "a", since 1 + 2
        // exceeds it.
        if (units + u > limit) {
            text.resize(i);
            break;
        }
        units += u;
        i += n;
    }
    return text;
}

std::optional<std::string> leading_text(AtspiBus& bus, AtspiText* text, std::optional<std::size_t> most) {
    GError* error = nullptr;
    if (!bus.arm()) return std::nullopt;
    const gint count = atspi_text_get_character_count(text, &error);
    if (failed(error) || count < 0) return std::nullopt;
    if (!bus.arm()) return std::nullopt;
    // Taking the minimum before the cast keeps a huge limit within gint, because count already
    // fits.
    const gint end = most ? static_cast<gint>(std::min<std::size_t>(static_cast<std::size_t>(count), *most)) : count;
    return take_text(atspi_text_get_text(text, 0, end, &error), error);
}

std::optional<gint> selection_start(AtspiBus& bus, AtspiText* text) {
    GError* error = nullptr;
    if (!bus.arm()) return std::nullopt;
    const gint selections = atspi_text_get_n_selections(text, &error);
    // failed() also clears the error, so the caret call below can reuse it. No selection or a
    // failed call falls through to the caret.
    if (!failed(error) && selections > 0 && bus.arm()) {
        AtspiRange* range = atspi_text_get_selection(text, 0, &error);
        if (!failed(error) && range) {
            // The offsets may come reversed: 9 and 4 give a start of 4.
            const gint start = std::min(range->start_offset, range->end_offset);
            g_free(range);
            if (start >= 0) return start;
        } else if (range) {
            g_free(range);
        }
    }
    if (!bus.arm()) return std::nullopt;
    const gint caret = atspi_text_get_caret_offset(text, &error);
    if (failed(error) || caret < 0) return std::nullopt;
    return caret;
}

}  // namespace mivo::desktop
