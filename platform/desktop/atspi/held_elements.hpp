// The ids that the Linux desktop hands out for accessible elements: one reference to each element
// is kept while its id is held, the same element keeps its id while it is held, and the reference
// goes back once the last holder released the id (or when the table ends).
//
// Not safe to share: its caller asks one question at a time, under its own lock.
#pragma once
#include <atspi/atspi.h>

#include <map>
#include <unordered_map>

#include "platform/desktop/desktop.hpp"

namespace mivo::desktop {

class HeldElements {
public:
    HeldElements() = default;
    ~HeldElements();
    HeldElements(const HeldElements&) = delete;
    HeldElements& operator=(const HeldElements&) = delete;

    // Takes over one reference to the object; its id.
    ElementId hold(AtspiAccessible* object);
    // The element of a held id; null for an id not held.
    AtspiAccessible* object(ElementId id) const;
    // One holder is done with the id.
    void release(ElementId id);

private:
    struct Held {
        AtspiAccessible* object;
        int count;
    };
    std::map<ElementId, Held> held_;
    std::unordered_map<AtspiAccessible*, ElementId> ids_;
    ElementId next_id_ = 1;
};

}  // namespace mivo::desktop
