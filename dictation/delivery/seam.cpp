/*
 * Keeps the last delivery's mark under a mutex and hands out the end of its text only while the
 * desktop still looks as it did at that delivery.
 */
#include "dictation/delivery/seam.hpp"

#include "dictation/delivery/unicode_text.hpp"

namespace mivo::dictation {

void DictationSeam::delivered(std::optional<SeamMark> mark) {
    std::lock_guard g(m_);
    last_ = std::move(mark);
}

std::optional<std::string> DictationSeam::before(desktop::Desktop& desktop, Clock& clock, std::size_t most) {
    std::optional<SeamMark> mark;
    {
        // Copied out so that the desktop is queried without holding the lock.
        std::lock_guard g(m_);
        mark = last_;
    }
    if (!mark || mark->text.empty() || clock.awake() - mark->at > kSeamTime) return std::nullopt;
    if (desktop.front_changes() != mark->front_changes) return std::nullopt;
    if (desktop.foreground_window() != mark->window) return std::nullopt;
    const auto focus = desktop.thread_focus(mark->window);
    if (!focus || focus->focus_window != mark->focus_window) return std::nullopt;
    std::size_t units = 0;
    // Characters above U+FFFF take two UTF-16 units: one such character after "a" makes 3.
    for (char32_t c : to_scalars(mark->text)) units += c > 0xFFFF ? 2 : 1;
    return utf16_tail_text(mark->text, units, most);
}

}  // namespace mivo::dictation
