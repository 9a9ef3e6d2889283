// The walk to the element that has the keyboard focus, on the accessibility bus: from the bus's
// desktop to the applications (the one of the window in front), their frames (the active ones
// first) and the focused element below them, asked of the application in one call where it offers
// its collection of elements, else searched for; and what an element reads as (its kind, whether
// it takes text, whether it hides what is typed). Every call is armed on the bus first, so a walk
// keeps to the calling thread's bound.
#pragma once
#include <atspi/atspi.h>

#include <cstdint>
#include <optional>

#include "platform/desktop/desktop.hpp"

namespace mivo::desktop {

class AtspiBus;

// The kind of element that an accessible role reads as.
ElementKind kind_of(AtspiRole role);

// The focused element of the application with this process, found below its active frames (then
// its others); the caller owns the reference. Null when none was found within the bound, and for
// process 0: a window in front that names no process (xlogo's) offers nothing, and a focus that
// another application says it has belongs to another window than the one in front.
AtspiAccessible* find_focus(AtspiBus& bus, std::uint32_t pid);

// Whether an application of this process is on the bus; none when an application would not say
// its process, or the bound ran out.
std::optional<bool> application_on_bus(AtspiBus& bus, std::uint32_t pid);

// What the focused element reads as, under the id the desktop gave it.
FocusedElement describe_focused(AtspiBus& bus, AtspiAccessible* element, ElementId id);

}  // namespace mivo::desktop
