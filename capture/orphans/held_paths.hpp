// Recording paths being finished by a stop: while held, the scan of left-over recordings passes the
// file over. One process-wide list behind its own lock; the same path may be held more than once.
#pragma once
#include <string>
#include <vector>

#include "core/runtime/guarded.hpp"

namespace mivo::orphans {

using HeldList = Guarded<std::vector<std::string>>;

// The process's list.
HeldList& held_paths();

// Removes the first entry equal to path, byte for byte; nothing when the lock is poisoned.
void release_path(HeldList& list, const std::string& path);

// Holds a path until the guard ends.
class HeldPath {
public:
    HeldPath(HeldList& list, std::string path);
    HeldPath(HeldPath&& o) noexcept;
    HeldPath& operator=(HeldPath&&) = delete;
    HeldPath(const HeldPath&) = delete;
    HeldPath& operator=(const HeldPath&) = delete;
    ~HeldPath();
    const std::string& path() const { return path_; }

private:
    HeldList* list_;
    std::string path_;
};

// Appends a copy of the path (nothing when the lock is poisoned) and gives the guard.
HeldPath hold_path(HeldList& list, std::string path);
HeldPath hold_path(std::string path);

// A copy of the whole list; empty when the lock is poisoned.
std::vector<std::string> held_snapshot(HeldList& list);
std::vector<std::string> held_snapshot();

}  // namespace mivo::orphans
