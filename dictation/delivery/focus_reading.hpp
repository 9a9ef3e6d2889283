// Reading around the cursor through the desktop's accessibility layer: the strict test that the
// focused element is a text field the program may read, the walk up its ancestors that refuses a
// field inside a password box or a spinner, the text before the cursor, the field's whole text
// with its caret, and the texts of the window around the field within time, element and byte
// budgets. A reading either gives its result or gives nothing; it never fails with a text. Every
// element id a reading is handed is released before it returns.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/clock.hpp"
#include "platform/desktop/desktop.hpp"

namespace mivo::dictation {

// What the readings make of an element's kind and password flag: `skip` for a spinner or an element
// that says it is a password field, `password_false` when it says it is not one.
struct ElementClass {
    desktop::ElementKind kind = desktop::ElementKind::other;
    bool skip = false;
    bool password_false = false;
};
ElementClass classify_element(desktop::ElementKind kind, std::optional<bool> password);

// The focused element when it is a writable text field that says it is no password field and is
// no spinner; up to 4 askings 25 ms apart. The caller releases it.
std::optional<desktop::FocusedElement> focused_text_field(desktop::Desktop& desktop, Clock& clock);

inline constexpr std::size_t kAncestorKeep = 64;

// A reading of the focused field (the text before the cursor, the field with its caret) asks the
// desktop within this time in all, the walk up the ancestors included.
inline constexpr std::chrono::milliseconds kFieldReadingTime{250};
// Each call of the window walk across to the application waits at most this long; the walk as a
// whole keeps to its time limit.
inline constexpr std::chrono::milliseconds kWindowCallTime{50};

// The element's ancestors, nearest first, without the desktop's root, at most the 64 nearest (every
// one is checked all the same); none when one of them is a spinner or a password field, when a
// parent cannot be had before the root, or when `limit` has passed since `start`. The caller
// releases the ids.
std::optional<std::vector<desktop::ElementId>> ancestor_chain(desktop::Desktop& desktop, Clock& clock,
                                                              desktop::ElementId element, Nanos start, Nanos limit);

// The focused text field whose ancestors passed the chain within 250 ms; the caller releases it.
std::optional<desktop::ElementId> open_focused_text(desktop::Desktop& desktop, Clock& clock);

// The last at most `most` UTF-16 units before the start of the focused field's selection, never
// beginning with the second half of a surrogate pair.
std::optional<std::string> read_text_before_cursor(desktop::Desktop& desktop, Clock& clock, std::size_t most);
inline constexpr std::size_t kBeforeCursorUnits = 300;

// The focused field's whole text and the start of its selection in UTF-16 units.
struct FocusContext {
    std::string text;
    std::size_t caret = 0;
};
std::optional<FocusContext> read_focus_context(desktop::Desktop& desktop, Clock& clock);

// ---- the texts of the focused window ----

struct WindowTexts {
    std::vector<std::string> texts;  // names and contents in the order gathered, never blank
    std::uint64_t nodes = 0;         // elements visited, the focused one and the ancestors included
    bool cut = false;                // a budget ran out before every element in reach was visited
};

struct WindowLimits {
    Nanos time = std::chrono::milliseconds(150);  // from the start of the reading
    std::size_t nodes = 4000;
    std::size_t bytes = 60000;  // UTF-8 bytes of the texts
};

// The focused field, then the rest of its parent's subtree breadth first, then the grandparent's,
// up to the top-level window, each ancestor giving its own name first. Borrows the focused element
// and the ancestors (the caller releases them); releases everything else it is handed.
WindowTexts walk_window_texts(desktop::Desktop& desktop, Clock& clock, desktop::ElementId focused,
                              const std::vector<desktop::ElementId>& ancestors, Nanos start, const WindowLimits& limits);

// The whole reading: a strict text field, its ancestor chain within the time limit, then the walk.
std::optional<WindowTexts> collect_window_texts(desktop::Desktop& desktop, Clock& clock, const WindowLimits& limits);

}  // namespace mivo::dictation
