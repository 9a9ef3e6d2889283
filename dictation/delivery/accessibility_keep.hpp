// Keeping the desktop's accessibility switch on while the program runs, so that the applications
// started meanwhile (browsers above all, which look at the switch once, when they start) offer
// their focused fields on the accessibility bus and a dictation can be pasted there.
//
// The switch belongs to the person: it is turned on only when it was off, a mark in the data folder
// says that this program turned it on, and the end of the run turns it off again (unless a screen
// reader now runs, which needs it) and takes the mark away. A run that ended without that step (a
// crash, a power cut) leaves the mark, and the next run's end turns the switch back off.
#pragma once
#include <filesystem>
#include <string_view>

#include "core/runtime/result.hpp"
#include "platform/desktop/desktop.hpp"

namespace mivo::dictation {

// The mark's file name in the data folder.
inline constexpr const char* kAccessibilityMark = "accessibility-turned-on";

// At the start of a run: turns the switch on where it is off, the mark written first (a switch that
// cannot be set takes the mark away again). A switch already on is left alone, and a mark of an
// earlier run kept.
Status turn_accessibility_on(desktop::AccessibilitySwitch& sw, const std::filesystem::path& data);

// What a failure of turn_accessibility_back adds: the switch stays as it is until a later run.
inline constexpr std::string_view kSetBackLater = "; the switch stays on until the end of Mivo's next run";

// At the end of a run: where the mark says this program turned the switch on, turns it off (left on
// while a screen reader says it runs) and takes the mark away. Nothing without the mark; a switch
// that cannot be read or set keeps the mark, and the failure says so.
Status turn_accessibility_back(desktop::AccessibilitySwitch& sw, const std::filesystem::path& data);

}  // namespace mivo::dictation
