/*
 * Keeps a shared list of paths in use, with a move-only guard whose destructor takes its entry out
 * again. A poisoned lock turns adding and removing into no-ops, and the guard is still handed out.
 */
#include "capture/orphans/held_paths.hpp"

#include <utility>

namespace mivo::orphans {

HeldList& held_paths() {
    static HeldList list;
    return list;
}

void release_path(HeldList& list, const std::string& path) {
    auto g = list.lock();
    if (g.poisoned()) return;
    for (auto it = g->begin(); it != g->end(); ++it) {
        // Removes one entry only, so a path held twice stays listed until its second guard ends.
        if (*it == path) {
            g->erase(it);
            return;
        }
    }
}

HeldPath::HeldPath(HeldList& list, std::string path) : list_(&list), path_(std::move(path)) {}
// Clearing the source's list pointer leaves a single guard to release the entry.
HeldPath::HeldPath(HeldPath&& o) noexcept : list_(std::exchange(o.list_, nullptr)), path_(std::move(o.path_)) {}
HeldPath::~HeldPath() {
    if (list_) release_path(*list_, path_);
}

HeldPath hold_path(HeldList& list, std::string path) {
    {
        auto g = list.lock();
        if (!g.poisoned()) g->push_back(path);
    }
    return HeldPath(list, std::move(path));
}

HeldPath hold_path(std::string path) { return hold_path(held_paths(), std::move(path)); }

std::vector<std::string> held_snapshot(HeldList& list) {
    auto g = list.lock();
    if (g.poisoned()) return {};
    return *g;
}

std::vector<std::string> held_snapshot() { return held_snapshot(held_paths()); }

}  // namespace mivo::orphans
