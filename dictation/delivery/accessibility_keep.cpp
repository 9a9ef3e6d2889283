/*
 * Pairs a change of the accessibility switch with a mark file, so that the file alone tells a
 * later run whether there is something to undo. One function runs at the start and the other at
 * the end, and they share no state in memory.
 */
#include "dictation/delivery/accessibility_keep.hpp"

#include <system_error>

#include "core/runtime/atomic_file.hpp"
#include "core/runtime/private_files.hpp"

namespace mivo::dictation {

Status turn_accessibility_on(desktop::AccessibilitySwitch& sw, const std::filesystem::path& data) {
    auto state = sw.state();
    if (!state) return fail(state.error());
    if (state->on) return {};
    const auto mark = data / kAccessibilityMark;
    std::error_code made;
    (void)make_private_folders(data, made);  // a first run asks before anything else made it
    if (made) return fail("the data folder " + data.string() + " could not be made: " + made.message());
    // Written before the switch changes: a crash in between leaves a mark with the switch off,
    // which the way back merely removes.
    if (auto written = write_file_atomic(mark, ""); !written) return fail(written.error());
    if (auto set = sw.set_on(true); !set) {
        std::error_code ec;
        std::filesystem::remove(mark, ec);
        return set;
    }
    return {};
}

Status turn_accessibility_back(desktop::AccessibilitySwitch& sw, const std::filesystem::path& data) {
    const auto mark = data / kAccessibilityMark;
    std::error_code ec;
    if (!std::filesystem::exists(mark, ec)) return {};
    // The mark stays: the end of a later run sets the switch back.
    auto state = sw.state();
    if (!state) return fail(state.error() + std::string(kSetBackLater));
    // The mark goes even when the switch is left on for a screen reader, so later runs leave it
    // alone.
    if (state->on && !state->screen_reader) {
        if (auto set = sw.set_on(false); !set) return fail(set.error() + std::string(kSetBackLater));
    }
    std::filesystem::remove(mark, ec);
    if (ec) return fail("the mark " + mark.string() + " could not be removed: " + ec.message());
    return {};
}

}  // namespace mivo::dictation
