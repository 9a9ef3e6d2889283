/*
 * Keeps two maps in step, id to counted object and object to id, so that a held object costs one
 * reference however many holders it has.
 */
#include "platform/desktop/atspi/held_elements.hpp"

namespace mivo::desktop {

HeldElements::~HeldElements() {
    for (auto& [id, held] : held_) g_object_unref(held.object);
}

ElementId HeldElements::hold(AtspiAccessible* object) {
    auto it = ids_.find(object);
    if (it != ids_.end()) {
        ++held_[it->second].count;
        // The table owns a reference since the first hold, so this second one goes back and only
        // the count grows.
        g_object_unref(object);
        return it->second;
    }
    const ElementId id = next_id_++;
    ids_[object] = id;
    held_[id] = Held{object, 1};
    return id;
}

AtspiAccessible* HeldElements::object(ElementId id) const {
    auto it = held_.find(id);
    return it == held_.end() ? nullptr : it->second.object;
}

void HeldElements::release(ElementId id) {
    auto it = held_.find(id);
    if (it == held_.end()) return;
    if (--it->second.count > 0) return;
    // Left behind, this entry would give the old id to a new object at the same address.
    ids_.erase(it->second.object);
    g_object_unref(it->second.object);
    held_.erase(it);
}

}  // namespace mivo::desktop
