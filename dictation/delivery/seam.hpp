// The seam between two dictations into one window whose text in front of the cursor cannot be
// read: the last dictation pasted into a window stands for the text before the cursor while that
// window has kept the focus since, and for at most kSeamTime. The next dictation is then joined to
// it (and its clean-up asked with it as `before`), as it would be to a text that could be read.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime/clock.hpp"
#include "platform/desktop/desktop.hpp"

namespace mivo::dictation {

// How long after its paste a dictation still stands for the text before the cursor: a person who
// dictates a paragraph in pieces pauses between them, but after a minute the cursor may have moved
// in ways no window tells (a click inside the same window).
inline constexpr std::chrono::seconds kSeamTime{60};

// One pasted dictation: where it went, how many times the window in front had changed when its
// delivery began, and when it was pasted.
struct SeamMark {
    desktop::WindowId window = 0;
    std::optional<desktop::WindowId> focus_window;
    std::uint64_t front_changes = 0;
    std::string text;
    Nanos at{};
};

class DictationSeam {
public:
    // A delivery pasted `text` into the window (none: it pasted nothing that may stand for the text
    // before the cursor, a password field's text included); the mark replaces the one before.
    void delivered(std::optional<SeamMark> mark);
    // The last at most `most` UTF-16 units of the last pasted dictation, when its window is in
    // front with the same focus window, the window in front has not changed since its delivery
    // began and it was pasted within kSeamTime; else none.
    std::optional<std::string> before(desktop::Desktop& desktop, Clock& clock, std::size_t most);

private:
    std::mutex m_;
    std::optional<SeamMark> last_;
};

}  // namespace mivo::dictation
